// The path of a process's executable in the form a host shows: a drive
// letter instead of a device name, no "\??\" prefix, the real Windows and
// system directories, environment variables expanded, long file names.
// Portable.
#pragma once

#include "win32/win32.h"

namespace tavrel {

// True when a path was found and normalised into `path` (cut to capacity - 1
// characters). False otherwise; `path` then holds what the query left in it, or
// its drive-letter form when a native name was rewritten before the
// expansion failed.
bool ResolveImagePath(DWORD processId, WCHAR* path, DWORD capacity);

// Rewrites a native path on a drive's device ("\Device\HarddiskVolume2\x")
// into drive-letter form ("D:\x") in `output`, made long when `longForm` is
// set. True when a drive matched; false, with `output` untouched, otherwise. A
// drive's device matches only where the native path continues with a
// backslash or ends, so volume 1 never claims a path on volume 10. The first
// matching drive in the system's order wins; nothing is cached.
bool DeviceToDrivePath(const WCHAR* nativePath, WCHAR* output, DWORD outputCapacity,
                       bool longForm);

// Drops a "\??\" prefix, replaces "\systemroot\" with the Windows directory
// and a leading "system32\" with the system directory, expands the
// environment variable the path begins with, if any ("%SystemRoot%\x"; a %
// anywhere else stays as it stands), into `output` and, with `longForm`,
// makes the result long. True on success; false when the expansion failed or
// needs more than outputCapacity.
bool NormalizeImagePath(const WCHAR* path, WCHAR* output, DWORD outputCapacity, bool longForm);

}  // namespace tavrel
