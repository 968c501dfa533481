// The function of every row of win32/calls.inc, by the row's name, made from
// the row (calls_posix.h) whichever backend answers it: those the module
// links, and those the emulated libraries export to be bound by name
// (libraries_posix.cpp). Beside them, the process table's questions, whose
// rights are checked the same way.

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

bool tavrel::platform::DrawSecret(uint64_t (&secret)[2]) { return AnswerDrawSecret(secret); }

// OpenProcess, GetProcessTimes, QueryFullProcessImageNameW and every other
// row's function, by the row's name.
#define TAVREL_ROW_CALL(name, ...) TAVREL_CALL_FROM_ROW(name, name, __VA_ARGS__)
#define TAVREL_LINKED TAVREL_ROW_CALL
#define TAVREL_EMULATED TAVREL_ROW_CALL
#define TAVREL_NTDLL TAVREL_ROW_CALL
#define TAVREL_KERNEL32 TAVREL_ROW_CALL
#include "win32/calls.inc"
#undef TAVREL_ROW_CALL
