// Processes on Linux, behind the process calls of win32_posix.h.
#pragma once

#include "win32/win32.h"

namespace tavrel::platform {

// kernel32's QueryFullProcessImageNameW, which the module binds by name: the
// executable's path where the caller may read it; otherwise the best name
// the system shows, as ps does: an absolute argv[0], else the command name in
// square brackets ("[kworker/0:1]"). A deleted executable keeps the kernel's
// " (deleted)" suffix.
BOOL WINAPI QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);

}  // namespace tavrel::platform
