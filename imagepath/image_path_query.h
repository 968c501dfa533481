// From a process id to the path of its executable, as the system reports it:
// a Win32 path where the system gives one, else the process's native image
// name (a path in the device namespace, "\Device\HarddiskVolume2\..."). The
// drive-letter form is made by ResolveImagePath. Portable.
#pragma once

#include "win32/win32.h"

namespace tavrel {

// Tries, in this order: the module file name (needs query and read rights),
// the Win32 image name (needs only limited query rights), the native image
// name (needs the full handle; not on Windows 2000). True when `path` holds
// a path; then *isWin32Path is false exactly when it is the native image
// name. False when no attempt gave one; `path` then holds whatever the failed
// calls left in it and *isWin32Path is true. `capacity` counts characters, NUL included.
// A module file name the system cut to the buffer never ends in half a
// UTF-16 pair.
bool QueryImagePath(DWORD processId, WCHAR* path, DWORD capacity, bool* isWin32Path);

// True when both paths can be opened and name the same file (volume serial
// and file index agree); false otherwise, also when either cannot be opened.
bool IsSameFile(const WCHAR* win32Path, const WCHAR* nativePath);

// Opens a native path for reading attributes. True with the handle stored in
// *handle; false when it cannot be opened, *handle then not to be used.
bool OpenNativeFile(HANDLE* handle, const WCHAR* nativePath);

}  // namespace tavrel
