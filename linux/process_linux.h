// Processes on Linux, behind the process calls of win32_posix.h.
#pragma once

#include "win32/win32.h"

namespace tavrel::platform {

// kernel32's QueryFullProcessImageNameW, which the module binds by name: the
// executable's path where the caller may read it, as the kernel gives it (a
// deleted executable with the kernel's " (deleted)" suffix); where the
// process has none (a kernel thread, a zombie) or the caller may not read it
// (another user's process), the command name in square brackets
// ("[kworker/0:1]", "[sshd]"), which cannot pass for a path. Nothing the
// process chose is ever given as a path.
BOOL WINAPI QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);

}  // namespace tavrel::platform
