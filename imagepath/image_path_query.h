// From a process id to the path of its executable, as the system reports it:
// a Win32 path where the system gives one, else the process's native image
// name (a path in the device namespace, "\Device\HarddiskVolume2\..."). The
// drive-letter form is made by ResolveImagePath. Portable.
#pragma once

#include "platform/win32.h"

namespace tavrel {

// Tries, in this order: the module file name (needs query and read rights),
// the Win32 image name (needs only limited query rights), the native image
// name (needs the full handle; not on Windows 2000). 1 when `path` holds a
// path; then *isWin32Path is 0 exactly when it is the native image name. 0
// when no attempt gave one; `path` then holds whatever the failed calls left
// in it and *isWin32Path is 1. `capacity` counts characters, NUL included.
// A module file name the system cut to the buffer never ends in half a
// UTF-16 pair.
int QueryImagePath(DWORD processId, WCHAR* path, DWORD capacity, int* isWin32Path);

// 1 when both paths can be opened and name the same file (volume serial and
// file index agree); 0 otherwise, also when either cannot be opened.
int IsSameFile(const WCHAR* win32Path, const WCHAR* nativePath);

// Opens a native path for reading attributes. 1 with the handle stored in
// *handle; 0 when it cannot be opened, *handle then not to be used.
int OpenNativeFile(HANDLE* handle, const WCHAR* nativePath);

}  // namespace tavrel
