// Portable.
#include "imagepath/native_api.h"

#include <atomic>

namespace tavrel::NativeApi {
namespace {

typedef NTSTATUS(NTAPI* ZwQueryInformationProcessFunction)(HANDLE, ULONG, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* ZwCreateFileFunction)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                              PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG,
                                              ULONG, ULONG, PVOID, ULONG);
typedef void(NTAPI* RtlInitUnicodeStringFunction)(PUNICODE_STRING, PCWSTR);

// Filled on first successful lookup, never emptied. Atomic so that a
// concurrent first use is well-defined; both would store the same value.
std::atomic<ZwQueryInformationProcessFunction> queryInformationProcess{nullptr};
std::atomic<ZwCreateFileFunction> createFile{nullptr};
std::atomic<RtlInitUnicodeStringFunction> initUnicodeString{nullptr};

template <typename Function>
Function Bind(std::atomic<Function>& slot, const char* name) {
  Function function = slot.load(std::memory_order_relaxed);
  if (function == nullptr) {
    // A null module would make GetProcAddress search the host's executable.
    HMODULE ntdll = GetModuleHandleW(WIDE("ntdll.dll"));
    function = ntdll == nullptr ? nullptr : EntryPointAs<Function>(GetProcAddress(ntdll, name));
    slot.store(function, std::memory_order_relaxed);
  }
  return function;
}

}  // namespace

NTSTATUS ZwQueryInformationProcess(HANDLE process, ULONG informationClass, PVOID information,
                                   ULONG length, PULONG returnLength) {
  auto function = Bind(queryInformationProcess, "ZwQueryInformationProcess");
  if (function == nullptr) return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  return function(process, informationClass, information, length, returnLength);
}

NTSTATUS ZwCreateFile(PHANDLE file, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength) {
  auto function = Bind(createFile, "ZwCreateFile");
  if (function == nullptr) return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  return function(file, desiredAccess, attributes, ioStatus, allocationSize, fileAttributes,
                  shareAccess, createDisposition, createOptions, eaBuffer, eaLength);
}

bool RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  auto function = Bind(initUnicodeString, "RtlInitUnicodeString");
  if (function == nullptr) return false;
  function(destination, source);
  return true;
}

}  // namespace tavrel::NativeApi

namespace tavrel::NativeApi {

void ForgetBindings() {
  queryInformationProcess.store(nullptr, std::memory_order_relaxed);
  createFile.store(nullptr, std::memory_order_relaxed);
  initUnicodeString.store(nullptr, std::memory_order_relaxed);
}

}  // namespace tavrel::NativeApi
