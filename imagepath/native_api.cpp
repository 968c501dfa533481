// Portable.
#include "imagepath/native_api.h"

#include "entrypoints/entry_points.h"

namespace tavrel::NativeApi {

// Passes native calls on, arguments unchanged, through pointers asked of the entry point cache on
// each call. A function that cannot be found becomes an ordinary failure result, so callers need
// no null check.
NTSTATUS ZwQueryInformationProcess(HANDLE process, ULONG informationClass, PVOID information,
                                   ULONG length, PULONG returnLength) {
  auto function = EntryPoints::CachedZwQueryInformationProcess();
  // As a signed 32-bit value this is -1073741823, so a caller's test for status < 0 catches it
  // like a failure from the system.
  if (function == nullptr) return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  return function(process, informationClass, information, length, returnLength);
}

NTSTATUS ZwCreateFile(PHANDLE file, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength) {
  auto function = EntryPoints::CachedZwCreateFile();
  if (function == nullptr) return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  return function(file, desiredAccess, attributes, ioStatus, allocationSize, fileAttributes,
                  shareAccess, createDisposition, createOptions, eaBuffer, eaLength);
}

// The native function sets `destination` to point at the characters of `source` without copying
// them, so `source` must outlive it.
bool RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  auto function = EntryPoints::CachedRtlInitUnicodeString();
  if (function == nullptr) return false;
  function(destination, source);
  return true;
}

}  // namespace tavrel::NativeApi
