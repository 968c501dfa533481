// What a backend supplies to the kernel emulation behind win32_posix.h. Every
// non-Windows build links kernel_posix.cpp together with exactly one backend
// (system_linux.cpp in the shared object, the test double in unit tests),
// which supplies the system libraries and their entry points and decides
// whether a call fails: the Linux backend never makes one fail; the test
// double does on request.
#pragma once

#include <cstddef>

#include "win32/win32.h"

namespace tavrel::platform {

struct SystemExport {
  const char* name;
  void (*entryPoint)();  // null: the library does not export the name
};
// Tables of exports are constant data: entries are written as
// reinterpret_cast<void (*)()>(&Function), which compilers fold at build time.

struct SystemLibrary {
  const char16_t* name;  // "ntdll.dll"; matched without regard to case
  const SystemExport* exports;
  size_t exportCount;
};

// The libraries the system provides; they count as loaded in every process.
const SystemLibrary* SystemLibraries(size_t* count);

// The platform calls a backend can make fail: those of the emulation, and
// those of the data sources that backends implement (platform/calls.inc).
enum class Call : int {
#define TAVREL_LINKED(name, ...) name,
#define TAVREL_EMULATED(name, ...) name,
#define TAVREL_NTDLL(name, ...) name,
#define TAVREL_KERNEL32(name, ...) name,
#include "platform/calls.inc"
  kCount,
};

// Asked once per call before it does its work: true makes the call fail as
// the system would (a null handle, a null entry point, a 0 thread).
bool ShouldFail(Call call);

// The value of an environment variable, for ExpandEnvironmentStringsW.
// Copies at most `capacity` characters of it into `value` (no terminator)
// and stores its whole length; false when the variable is not defined.
bool EnvironmentVariable(const char16_t* name, size_t nameLength, char16_t* value,
                         size_t capacity, size_t* length);

}  // namespace tavrel::platform
