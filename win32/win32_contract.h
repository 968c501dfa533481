// Rules of the Win32 contract that the Linux layer and the test double both
// implement, the same way, and the module's code relies on. Portable.
#pragma once

#include <cstdint>

#include "win32/win32.h"

namespace tavrel::platform {

// Windows opens a handle only when every requested right is granted; a
// request of which one right is refused fails whole. The same rule decides
// whether a handle allows a call: it must hold every right the call needs.
inline bool GrantsAll(ACCESS_MASK granted, ACCESS_MASK requested) {
  return (requested & ~granted) == 0;
}

// The rights a process handle holds once OpenProcess granted `requested`.
// Since Windows Vista a handle with PROCESS_QUERY_INFORMATION is granted
// PROCESS_QUERY_LIMITED_INFORMATION as well (the documented rule of process
// access rights), so a call that needs the limited right takes either.
inline ACCESS_MASK ProcessAccessHeld(ACCESS_MASK requested) {
  return (requested & PROCESS_QUERY_INFORMATION) != 0
             ? requested | PROCESS_QUERY_LIMITED_INFORMATION
             : requested;
}

// The rights each process call needs of its handle, as Windows documents
// them (with the implication above).
constexpr ACCESS_MASK kProcessTimesAccess = PROCESS_QUERY_LIMITED_INFORMATION;
constexpr ACCESS_MASK kFullImageNameAccess = PROCESS_QUERY_LIMITED_INFORMATION;
constexpr ACCESS_MASK kModuleFileNameAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
// ZwQueryInformationProcess, for the native image name.
constexpr ACCESS_MASK kNativeImageNameAccess = PROCESS_QUERY_INFORMATION;
// ProcessImageStamp (process_image.h): it is taken from the reading of the
// last GetProcessTimes on the handle, so it needs what that call needs.
constexpr ACCESS_MASK kProcessImageStampAccess = kProcessTimesAccess;
// ProcessImageFile (process_image.h): what naming the image needs.
constexpr ACCESS_MASK kProcessImageFileAccess = kFullImageNameAccess;

// A FILETIME is a 64-bit count of 100-ns units in two 32-bit halves, the low
// one first.
inline uint64_t FromFileTime(const FILETIME& time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}
inline FILETIME ToFileTime(uint64_t value) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(value);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return time;
}

// The case folding of the system's names (libraries, files, environment
// variables) as the module compares them, and of msvcrt's _wcsnicmp: ASCII
// letters only; every other character stands for itself.
inline WCHAR FoldAscii(WCHAR c) { return c >= 'A' && c <= 'Z' ? WCHAR(c - 'A' + 'a') : c; }

}  // namespace tavrel::platform
