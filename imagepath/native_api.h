// The three entry points of the native system library that the image path
// query needs, bound by name on first use and kept once found (how and why:
// entrypoints/entry_points.h). Portable.
#pragma once

#include "win32/win32.h"

namespace tavrel::NativeApi {

// STATUS_UNSUCCESSFUL when the entry point cannot be bound; else its status.
NTSTATUS ZwQueryInformationProcess(HANDLE process, ULONG informationClass, PVOID information,
                                   ULONG length, PULONG returnLength);
NTSTATUS ZwCreateFile(PHANDLE file, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength);
// False, with `destination` untouched, when the entry point cannot be bound.
bool RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

}  // namespace tavrel::NativeApi
