// The entry points bound by name, in the shared object for Linux: there the
// system's libraries are the emulation's, linked into the same binary, so
// each entry point is bound at link time, found on every system and never
// looked up. The policies of entry_points.h still hold; each answer is the
// one the by-name binding (entry_points.cpp, which the unit tests run over
// the test double) gives there.
#include "entrypoints/entry_points.h"

namespace tavrel::EntryPoints {

// The monitor's reference on the library stays: the backend keeps sources of
// its own open while the library is loaded.
NtQuerySystemInformationFunction HoldNtQuerySystemInformation(ScopedLibrary* ntdll) {
  ntdll->reset(LoadLibraryW(WIDE("ntdll.dll")));
  return *ntdll ? &NtQuerySystemInformation : nullptr;
}

RtlGetVersionFunction HeldRtlGetVersion(HMODULE) { return &RtlGetVersion; }

NtQuerySystemInformationExFunction HeldNtQuerySystemInformationEx(HMODULE) {
  return &NtQuerySystemInformationEx;
}

ZwQueryInformationProcessFunction CachedZwQueryInformationProcess() {
  return &ZwQueryInformationProcess;
}

ZwCreateFileFunction CachedZwCreateFile() { return &ZwCreateFile; }

RtlInitUnicodeStringFunction CachedRtlInitUnicodeString() { return &RtlInitUnicodeString; }

QueryFullProcessImageNameWFunction LookUpQueryFullProcessImageNameW() {
  return &QueryFullProcessImageNameW;
}

GetActiveProcessorGroupCountFunction LookUpGetActiveProcessorGroupCount() {
  return &GetActiveProcessorGroupCount;
}

GetActiveProcessorCountFunction LookUpGetActiveProcessorCount() {
  return &GetActiveProcessorCount;
}

}  // namespace tavrel::EntryPoints
