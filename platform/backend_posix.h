// What a backend supplies to the emulation behind win32_posix.h. Every
// non-Windows build links the emulation together with exactly one backend
// (linux/ in the shared object, the test double in unit tests), which
// answers the calls of its rows and decides whether a call fails: the Linux
// backend never makes one fail; the test double does on request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/process_image.h"
#include "win32/win32.h"

namespace tavrel::platform {

// The platform calls that can fail, one per row of win32/calls.inc.
enum class Call : int {
#define TAVREL_LINKED(name, ...) name,
#define TAVREL_EMULATED(name, ...) name,
#define TAVREL_NTDLL(name, ...) name,
#define TAVREL_KERNEL32(name, ...) name,
#include "win32/calls.inc"
  kCount,
};

// Asked once per call before it does its work, whether the emulation or the
// backend answers it: true makes the call fail with its row's failure value,
// as the system would fail it for want of resources.
bool ShouldFail(Call call);

// The answer of each call: the call itself, once it has not failed and its
// handle holds its rights (calls_posix.h). The backend answers the rows of
// the system's data sources; the emulation answers its own rows, which are
// declared with it (calls_posix.h).
#define TAVREL_BACKEND_ANSWER(name, result, parameters, ...) result Answer##name parameters;
#define TAVREL_LINKED TAVREL_BACKEND_ANSWER
#define TAVREL_NTDLL TAVREL_BACKEND_ANSWER
#define TAVREL_KERNEL32 TAVREL_BACKEND_ANSWER
#include "win32/calls.inc"
#undef TAVREL_BACKEND_ANSWER

// ProcessImageStamp's answer (process_image.h), once the handle holds
// kProcessImageStampAccess.
uint64_t AnswerProcessImageStamp(HANDLE process);
// ProcessImageFile's and ProcessImageFileAtHand's answers, once the handle
// holds kProcessImageFileAccess.
ImageFile AnswerProcessImageFile(HANDLE process);
ImageFile AnswerProcessImageFileAtHand(HANDLE process);
// DrawSecret's answer (process_image.h).
bool AnswerDrawSecret(uint64_t (&secret)[2]);

// Whether the system's libraries export the entry point `name`: a system may
// lack some, as older versions of Windows do (entry_points.h).
bool ExportPresent(const char* name);

// A module of the process has loaded "ntdll.dll", or freed it, once for
// every load and every free, outside the kernel's lock. While it is loaded
// (the monitor holds it from Start to Stop) a backend may keep sources of its
// own open: the Linux backend its task iterator.
void NativeLibraryLoaded();
void NativeLibraryFreed();

// The value of an environment variable, for ExpandEnvironmentStringsW.
// Copies at most `capacity` characters of it into `value` (no terminator)
// and stores its whole length; false when the variable is not defined.
bool EnvironmentVariable(const char16_t* name, size_t nameLength, char16_t* value,
                         size_t capacity, size_t* length);

}  // namespace tavrel::platform
