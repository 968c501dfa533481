// The three entry points of the native system library that the image path
// query needs, bound by name on first use. Portable.
//
// Each slot is looked up among the modules already loaded (the native library
// is always loaded; nothing here takes a reference on it) and kept for the
// life of the module once found. While a slot is empty every call looks it up
// again, so an entry point that is missing once is retried, never assumed
// gone for good.
#pragma once

#include "platform/win32.h"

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

namespace tavrel::NativeApi {

// Empties the slots, as they are when the module is loaded. The module itself
// never does; tests use it to start from a freshly loaded module.
void ForgetBindings();

}  // namespace tavrel::NativeApi
