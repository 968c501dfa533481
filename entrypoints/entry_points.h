// The entry points the module binds by name at run time instead of linking
// them: the native system library's, which no import library of the system
// offers, and those of Kernel32's that older systems lack (before Vista, or
// before Windows 7 for the processor group functions). Each is bound in one
// of three ways, and its entry below says which and why. Portable.
#pragma once

#include "win32/scoped_handle.h"
#include "win32/win32.h"

namespace tavrel::EntryPoints {

// The type of each entry point, as its row gives it: NameFunction.
#define TAVREL_ENTRY_POINT_TYPE(name, result, parameters, ...) \
  typedef result(WINAPI* name##Function) parameters;
#define TAVREL_NTDLL TAVREL_ENTRY_POINT_TYPE
#define TAVREL_NTDLL_EMULATED TAVREL_ENTRY_POINT_TYPE
#define TAVREL_KERNEL32 TAVREL_ENTRY_POINT_TYPE
#include "win32/calls.inc"
#undef TAVREL_ENTRY_POINT_TYPE

// NtQuerySystemInformation in "ntdll.dll": held. The library is loaded with
// LoadLibraryW into `ntdll`, whose reference keeps the entry point valid: the
// monitor binds it in Start and frees the library in Stop, only after the
// sampling thread, which calls through it every cycle, has ended. Null when
// the library cannot be loaded or lacks the name; `ntdll` then holds what
// was loaded, for the caller to release.
NtQuerySystemInformationFunction HoldNtQuerySystemInformation(ScopedLibrary* ntdll);

// RtlGetVersion and NtQuerySystemInformationEx in `ntdll`, the library
// HoldNtQuerySystemInformation loaded: held by that same reference. The
// monitor looks them up with GetProcAddress each time it binds the library,
// while no sampling thread runs; the sampling thread calls through the Ex
// entry point every cycle, and Stop forgets it before freeing the library.
// Null when the library lacks the name.
RtlGetVersionFunction HeldRtlGetVersion(HMODULE ntdll);
NtQuerySystemInformationExFunction HeldNtQuerySystemInformationEx(HMODULE ntdll);

// ZwQueryInformationProcess, ZwCreateFile and RtlInitUnicodeString in
// "ntdll.dll": cached. Looked up with GetModuleHandleW among the modules
// already loaded (the native library is loaded in every process; the image
// path query takes no reference on it) and kept for the life of the module
// once found. While one is not found each use looks it up again, so an entry
// point missing once is retried, never assumed gone for good. Null while it
// cannot be found. Safe from any thread: two first uses store the same value.
ZwQueryInformationProcessFunction CachedZwQueryInformationProcess();
ZwCreateFileFunction CachedZwCreateFile();
RtlInitUnicodeStringFunction CachedRtlInitUnicodeString();

// QueryFullProcessImageNameW in "Kernel32.dll": looked up with
// GetModuleHandleW and GetProcAddress on every call, and nothing kept: the
// caller asks once per newly seen process, and where the system lacks it the
// answer is null each time. Null when the system lacks it.
QueryFullProcessImageNameWFunction LookUpQueryFullProcessImageNameW();

// GetActiveProcessorGroupCount and GetActiveProcessorCount in
// "Kernel32.dll": looked up on every call, and nothing kept, as above: the
// monitor counts the groups each time it binds the native library, and the
// processors at every Start and again when the system shows more of them.
// Null when the system lacks them.
GetActiveProcessorGroupCountFunction LookUpGetActiveProcessorGroupCount();
GetActiveProcessorCountFunction LookUpGetActiveProcessorCount();

}  // namespace tavrel::EntryPoints
