// The kernel emulation behind win32_posix.h, and its seams. Every non-Windows
// build links kernel_posix.cpp together with exactly one backend, which
// supplies the system libraries and their entry points and decides whether a
// call fails (the Linux backend never makes one fail; the test double does on
// request). Tests use the accounting and the virtual clock declared here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace tavrel::platform {

// ---- Supplied by the backend -------------------------------------------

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
// those of the data sources that backends implement.
enum class Call : int {
  LoadLibraryW,
  GetProcAddress,
  CreateEventW,
  BeginThreadEx,
  NtQuerySystemInformation,
  GlobalMemoryStatusEx,
  OpenProcess,
  GetModuleFileNameExW,
  QueryFullProcessImageNameW,
  ZwQueryInformationProcess,
  ZwCreateFile,
  CreateFileW,
  GetFileInformationByHandle,
  GetLogicalDriveStringsW,
  QueryDosDeviceW,
  GetWindowsDirectoryW,
  GetSystemDirectoryW,
  ExpandEnvironmentStringsW,
  GetLongPathNameW,
  PathRemoveBackslashW,
  EnumProcesses,
  GetProcessTimes,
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

// ---- Provided by the emulation -------------------------------------------

// RtlInitUnicodeString, for backends' tables of native entry points.
void NTAPI InitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

enum class ObjectKind : int { Event, Thread, Process, File, kCount };

struct KernelStats {
  long liveObjects[static_cast<int>(ObjectKind::kCount)];     // handles not yet closed
  long createdObjects[static_cast<int>(ObjectKind::kCount)];  // handles ever handed out
  long runningThreads;       // threads started and not yet ended
  long libraryReferences;    // LoadLibraryW successes not yet freed
  long libraryLoads;         // LoadLibraryW successes in all
  long entryPointLookups;    // GetProcAddress calls in all
  long liveCriticalSections; // initialised and not yet deleted

  long Live(ObjectKind kind) const { return liveObjects[static_cast<int>(kind)]; }
  long Created(ObjectKind kind) const { return createdObjects[static_cast<int>(kind)]; }
};

KernelStats GetKernelStats();
void ResetKernelStats();  // the running totals only; live counts stay true

// Hands out a handle to a backend object (a process or file that the backend
// opens), so that it is counted, validated and closed like any other. The
// backend's close function runs once, when CloseHandle is called.
HANDLE CreateBackendHandle(ObjectKind kind, void* object, void (*close)(void* object));
// The backend object behind a handle of that kind, or null.
void* BackendObject(HANDLE handle, ObjectKind kind);

// Virtual time. While it is on, a timed wait never expires on the real clock:
// it expires when AdvanceVirtualTime moves the clock past its deadline. Waits
// without a time-out and signals behave as always.
void UseVirtualTime(bool enabled);
void AdvanceVirtualTime(DWORD milliseconds);
// Timed waits entered since the emulation started, and waits in progress.
uint64_t TimedWaitsEntered();
// Blocks until at least `entered` timed waits have been entered and one is in
// progress, or until no thread is running any more, or until the real-time
// limit passes. True unless the limit passed.
bool WaitForTimedWait(uint64_t entered, DWORD realTimeLimitMilliseconds);

}  // namespace tavrel::platform
