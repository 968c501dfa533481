// The system's libraries for builds on POSIX systems: "ntdll.dll" and
// "kernel32.dll", loaded and bound by name as on Windows. They count as
// loaded in every process. Each exports the functions of its rows
// (win32/calls.inc), made in calls_posix.cpp, among them those the emulation
// implements itself.

#include "platform/calls_posix.h"
#include "platform/kernel_probes_posix.h"
#include "win32/win32_contract.h"

namespace tavrel::platform {
namespace {

struct Export {
  const char* name;
  void (*entryPoint)();
};

// Constant data: each entry is written as reinterpret_cast<void (*)()>(&f),
// which compilers fold at build time, so loading the module runs no code.
#define TAVREL_EXPORT(name, ...) {#name, reinterpret_cast<void (*)()>(&::name)},

const Export kNtdllExports[] = {
#define TAVREL_NTDLL TAVREL_EXPORT
#define TAVREL_NTDLL_EMULATED TAVREL_EXPORT
#include "win32/calls.inc"
};

const Export kKernel32Exports[] = {
#define TAVREL_KERNEL32 TAVREL_EXPORT
#include "win32/calls.inc"
};

#undef TAVREL_EXPORT

struct Library {
  const char16_t* name;  // matched without regard to case
  const Export* exports;
  size_t exportCount;
};

const Library kLibraries[] = {
    {u"ntdll.dll", kNtdllExports, sizeof kNtdllExports / sizeof kNtdllExports[0]},
    {u"kernel32.dll", kKernel32Exports, sizeof kKernel32Exports / sizeof kKernel32Exports[0]},
};
constexpr long kLibraryCount = sizeof kLibraries / sizeof kLibraries[0];

// Guarded by the kernel lock.
long libraryReferences[kLibraryCount];

bool EqualsIgnoringCase(const char16_t* left, const char16_t* right) {
  for (; *left != 0 && *right != 0; ++left, ++right) {
    if (FoldAscii(*left) != FoldAscii(*right)) return false;
  }
  return *left == *right;
}

// The index of the named library, or -1.
long FindLibrary(LPCWSTR name) {
  if (name == nullptr) return -1;
  for (long i = 0; i < kLibraryCount; ++i) {
    if (EqualsIgnoringCase(kLibraries[i].name, name)) return i;
  }
  return -1;
}

// The index of the library a module handle stands for, or -1.
long LibraryOf(HMODULE module) {
  for (long i = 0; i < kLibraryCount; ++i) {
    if (static_cast<const void*>(&kLibraries[i]) == static_cast<const void*>(module)) return i;
  }
  return -1;
}

HMODULE ModuleHandle(long index) {
  return reinterpret_cast<HMODULE>(const_cast<Library*>(&kLibraries[index]));
}

}  // namespace

// The index of "ntdll.dll", whose loads the backend is told of.
constexpr long kNtdll = 0;

HMODULE AnswerLoadLibraryW(LPCWSTR fileName) {
  const long index = FindLibrary(fileName);
  if (index < 0) return nullptr;
  {
    KernelLock lock;
    ++libraryReferences[index];
    NoteLibraryLoaded();
  }
  if (index == kNtdll) NativeLibraryLoaded();
  return ModuleHandle(index);
}

FARPROC AnswerGetProcAddress(HMODULE module, LPCSTR procName) {
  NoteEntryPointLookup();
  if (procName == nullptr) return nullptr;
  const long index = LibraryOf(module);
  if (index < 0) return nullptr;
  const Library& library = kLibraries[index];
  for (size_t i = 0; i < library.exportCount; ++i) {
    const char* name = library.exports[i].name;
    const char* wanted = procName;
    while (*name != 0 && *name == *wanted) ++name, ++wanted;
    if (*name != *wanted) continue;
    if (!ExportPresent(procName)) return nullptr;
    return reinterpret_cast<FARPROC>(library.exports[i].entryPoint);
  }
  return nullptr;
}

}  // namespace tavrel::platform

using namespace tavrel::platform;

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  const long index = FindLibrary(moduleName);
  return index < 0 ? nullptr : ModuleHandle(index);
}

BOOL FreeLibrary(HMODULE module) {
  const long index = LibraryOf(module);
  if (index < 0) return FALSE;
  {
    KernelLock lock;
    if (libraryReferences[index] == 0) return FALSE;
    --libraryReferences[index];
    NoteLibraryFreed();
  }
  if (index == kNtdll) NativeLibraryFreed();
  return TRUE;
}
