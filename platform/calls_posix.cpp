// The functions the module links by name, one made from each row of
// win32/calls.inc (calls_posix.h), whichever backend answers it, and the
// process table's questions beside them, whose rights are checked the same
// way.

#include "platform/calls_posix.h"
#include "win32/process_image.h"
#include "win32/win32_contract.h"

uint64_t tavrel::platform::ProcessImageStamp(HANDLE process) {
  return HandleHolds(process, kProcessImageStampAccess) ? AnswerProcessImageStamp(process) : 0;
}

tavrel::platform::ImageFile tavrel::platform::ProcessImageFile(HANDLE process) {
  return HandleHolds(process, kProcessImageFileAccess) ? AnswerProcessImageFile(process)
                                                       : ImageFile();
}

tavrel::platform::ImageFile tavrel::platform::ProcessImageFileAtHand(HANDLE process) {
  return HandleHolds(process, kProcessImageFileAccess) ? AnswerProcessImageFileAtHand(process)
                                                       : ImageFile();
}

// OpenProcess, GetProcessTimes and every other linked row's function.
#define TAVREL_LINKED_CALL(name, ...) TAVREL_CALL_FROM_ROW(name, name, __VA_ARGS__)
#define TAVREL_LINKED TAVREL_LINKED_CALL
#define TAVREL_EMULATED TAVREL_LINKED_CALL
#include "win32/calls.inc"
#undef TAVREL_LINKED_CALL
