// Portable.
#include "entrypoints/entry_points.h"

#include "entrypoints/entry_point_cache.h"

namespace tavrel::EntryPoints {

// Null doubles as "look it up": Cached fills a slot on the first call that finds the export.
std::atomic<ZwQueryInformationProcessFunction> queryInformationProcess{nullptr};
std::atomic<ZwCreateFileFunction> createFile{nullptr};
std::atomic<RtlInitUnicodeStringFunction> initUnicodeString{nullptr};

namespace {

template <typename Function>
Function EntryPointOf(HMODULE module, const char* name) {
  return EntryPointAs<Function>(GetProcAddress(module, name));
}

// A null module would make GetProcAddress search the host's executable.
template <typename Function>
Function LookUp(const WCHAR* library, const char* name) {
  // GetModuleHandleW finds only a library already loaded and takes no reference to it, so nothing
  // has to be freed here.
  HMODULE module = GetModuleHandleW(library);
  return module == nullptr ? nullptr : EntryPointOf<Function>(module, name);
}

// Threads that race on an empty slot each do the lookup and store the same address. Relaxed order
// is enough because the slot publishes no other data. A failed lookup stores null again, so the
// next call retries.
template <typename Function>
Function Cached(std::atomic<Function>& slot, const char* name) {
  Function function = slot.load(std::memory_order_relaxed);
  if (function == nullptr) {
    function = LookUp<Function>(WIDE("ntdll.dll"), name);
    slot.store(function, std::memory_order_relaxed);
  }
  return function;
}

}  // namespace

// The reference LoadLibraryW takes goes to the caller's ScopedLibrary, which has to outlive use of
// the returned pointer. Null means either that the load failed or that the export is absent; in
// the second case ntdll still holds the library.
NtQuerySystemInformationFunction HoldNtQuerySystemInformation(ScopedLibrary* ntdll) {
  ntdll->reset(LoadLibraryW(WIDE("ntdll.dll")));
  if (!*ntdll) return nullptr;
  return EntryPointOf<NtQuerySystemInformationFunction>(ntdll->get(), "NtQuerySystemInformation");
}

// Takes the handle as given, without LookUp's null check, so the caller must pass a loaded module.
RtlGetVersionFunction HeldRtlGetVersion(HMODULE ntdll) {
  return EntryPointOf<RtlGetVersionFunction>(ntdll, "RtlGetVersion");
}

NtQuerySystemInformationExFunction HeldNtQuerySystemInformationEx(HMODULE ntdll) {
  return EntryPointOf<NtQuerySystemInformationExFunction>(ntdll, "NtQuerySystemInformationEx");
}

ZwQueryInformationProcessFunction CachedZwQueryInformationProcess() {
  return Cached(queryInformationProcess, "ZwQueryInformationProcess");
}

ZwCreateFileFunction CachedZwCreateFile() { return Cached(createFile, "ZwCreateFile"); }

RtlInitUnicodeStringFunction CachedRtlInitUnicodeString() {
  return Cached(initUnicodeString, "RtlInitUnicodeString");
}

// Not cached: each call searches Kernel32 again, and gives null where the export does not exist.
QueryFullProcessImageNameWFunction LookUpQueryFullProcessImageNameW() {
  return LookUp<QueryFullProcessImageNameWFunction>(WIDE("Kernel32.dll"),
                                                    "QueryFullProcessImageNameW");
}

GetActiveProcessorGroupCountFunction LookUpGetActiveProcessorGroupCount() {
  return LookUp<GetActiveProcessorGroupCountFunction>(WIDE("Kernel32.dll"),
                                                      "GetActiveProcessorGroupCount");
}

GetActiveProcessorCountFunction LookUpGetActiveProcessorCount() {
  return LookUp<GetActiveProcessorCountFunction>(WIDE("Kernel32.dll"), "GetActiveProcessorCount");
}

}  // namespace tavrel::EntryPoints
