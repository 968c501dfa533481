// Portable.
#include "imagepath/entry_points.h"

#include <atomic>

namespace tavrel::EntryPoints {
namespace {

// Finds system functions by name at run time. Cached serves three of them from these shared slots,
// where null means not found yet, and turns to LookUp for an empty slot.
// QueryFullProcessImageNameW goes straight to LookUp, and NtQuerySystemInformation is taken from a
// library reference that the caller owns.
std::atomic<ZwQueryInformationProcessFunction> queryInformationProcess{nullptr};
std::atomic<ZwCreateFileFunction> createFile{nullptr};
std::atomic<RtlInitUnicodeStringFunction> initUnicodeString{nullptr};

// A null module would make GetProcAddress search the host's executable.
template <typename Function>
Function LookUp(const WCHAR* library, const char* name) {
  HMODULE module = GetModuleHandleW(library);
  return module == nullptr ? nullptr : EntryPointAs<Function>(GetProcAddress(module, name));
}

template <typename Function>
Function Cached(std::atomic<Function>& slot, const char* name) {
  // Relaxed order is enough, because the pointer is all that is shared: no other data has to
  // become visible with it.
  Function function = slot.load(std::memory_order_relaxed);
  if (function == nullptr) {
    function = LookUp<Function>(WIDE("ntdll.dll"), name);
    // A failed lookup stores null, which leaves the slot empty. Should that overwrite a pointer
    // another thread has just stored, the cost is one more lookup.
    slot.store(function, std::memory_order_relaxed);
  }
  return function;
}

}  // namespace

NtQuerySystemInformationFunction HoldNtQuerySystemInformation(ScopedLibrary* ntdll) {
  ntdll->reset(LoadLibraryW(WIDE("ntdll.dll")));
  if (!*ntdll) return nullptr;
  return EntryPointAs<NtQuerySystemInformationFunction>(
      GetProcAddress(ntdll->get(), "NtQuerySystemInformation"));
}

ZwQueryInformationProcessFunction CachedZwQueryInformationProcess() {
  return Cached(queryInformationProcess, "ZwQueryInformationProcess");
}

ZwCreateFileFunction CachedZwCreateFile() { return Cached(createFile, "ZwCreateFile"); }

RtlInitUnicodeStringFunction CachedRtlInitUnicodeString() {
  return Cached(initUnicodeString, "RtlInitUnicodeString");
}

// The slots are emptied one by one, so a concurrent caller may still find some filled.
void ForgetCachedEntryPoints() {
  queryInformationProcess.store(nullptr, std::memory_order_relaxed);
  createFile.store(nullptr, std::memory_order_relaxed);
  initUnicodeString.store(nullptr, std::memory_order_relaxed);
}

QueryFullProcessImageNameWFunction LookUpQueryFullProcessImageNameW() {
  return LookUp<QueryFullProcessImageNameWFunction>(WIDE("Kernel32.dll"),
                                                    "QueryFullProcessImageNameW");
}

}  // namespace tavrel::EntryPoints
