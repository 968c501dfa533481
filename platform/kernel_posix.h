// What the kernel emulation behind win32_posix.h offers the rest of the
// emulation and the backend linked beside it (see backend_posix.h for what a
// backend supplies in turn).
#pragma once

#include <time.h>

#include "win32/fork.h"
#include "win32/win32.h"

namespace tavrel::platform {

// The time `milliseconds` from now on `clock`: the deadline of a timed wait.
timespec ClockAfter(clockid_t clock, DWORD milliseconds);

enum class ObjectKind : int { Event, Thread, Process, File, kCount };

// Hands out a handle to a backend object (a process or file that the backend
// opens), so that it is counted, validated and closed like any other. The
// backend's close function runs once, when CloseHandle is called. A process
// handle holds `access`, the rights OpenProcess granted (ProcessAccessHeld);
// other objects hold none.
HANDLE CreateBackendHandle(ObjectKind kind, void* object, void (*close)(void* object),
                           ACCESS_MASK access);
// The backend object behind a handle of that kind, or null.
void* BackendObject(HANDLE handle, ObjectKind kind);
// Whether a process handle holds every one of `rights`. A handle that is no
// process's passes: the call's answer refuses it as the call would.
bool HandleHolds(HANDLE handle, ACCESS_MASK rights);

}  // namespace tavrel::platform
