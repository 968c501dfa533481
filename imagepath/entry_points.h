// The entry points the module binds by name at run time instead of linking
// them: the native system library's, which no import library of the system
// offers, and one of Kernel32's that systems before Vista lack. Each is bound
// in one of three ways, and its entry below says which and why. Portable.
#pragma once

#include "platform/scoped_handle.h"
#include "platform/win32.h"

namespace tavrel::EntryPoints {

typedef NTSTATUS(NTAPI* NtQuerySystemInformationFunction)(ULONG informationClass,
                                                         PVOID information, ULONG length,
                                                         PULONG returnLength);
typedef NTSTATUS(NTAPI* ZwQueryInformationProcessFunction)(HANDLE, ULONG, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* ZwCreateFileFunction)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                              PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG,
                                              ULONG, ULONG, PVOID, ULONG);
typedef void(NTAPI* RtlInitUnicodeStringFunction)(PUNICODE_STRING, PCWSTR);
typedef BOOL(WINAPI* QueryFullProcessImageNameWFunction)(HANDLE, DWORD, LPWSTR, PDWORD);

// NtQuerySystemInformation in "ntdll.dll": held. The library is loaded with
// LoadLibraryW into `ntdll`, whose reference keeps the entry point valid: the
// monitor binds it in Start and frees the library in Stop, only after the
// sampling thread, which calls through it every cycle, has ended. Null when
// the library cannot be loaded or lacks the name; `ntdll` then holds what
// was loaded, for the caller to release.
NtQuerySystemInformationFunction HoldNtQuerySystemInformation(ScopedLibrary* ntdll);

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
// Empties the cache, as it is when the module is loaded. The module itself
// never does; tests use it to start from a freshly loaded module.
void ForgetCachedEntryPoints();

// QueryFullProcessImageNameW in "Kernel32.dll": looked up with
// GetModuleHandleW and GetProcAddress on every call, and nothing kept: the
// caller asks once per newly seen process, and where the system lacks it the
// answer is null each time. Null when the system lacks it.
QueryFullProcessImageNameWFunction LookUpQueryFullProcessImageNameW();

}  // namespace tavrel::EntryPoints
