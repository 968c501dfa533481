// The Win32 surface the module is written against. Portable: this is the one
// header product code includes for system calls. On Windows it is the system's
// own SDK; elsewhere it is our declaration of the same names (win32_posix.h),
// implemented by the kernel emulation and a backend chosen at link time.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>
#include <process.h>
#include <psapi.h>
#include <shlwapi.h>
#include <wchar.h>

// UTF-16 text: wchar_t is 16 bits on Windows.
#define WIDE(text) L##text
#else
#include "win32/win32_posix.h"
// UTF-16 text: wchar_t is 32 bits elsewhere, so text is char16_t (see WCHAR).
#define WIDE(text) u##text
#endif

static_assert(sizeof(WCHAR) == 2, "text is UTF-16");

// GetProcAddress hands back a generic entry point; this gives it the type the
// caller knows it has. The detour through a parameterless function type is
// the conversion the language blesses between function pointer types.
template <typename Function>
inline Function EntryPointAs(FARPROC entryPoint) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(entryPoint));
}
