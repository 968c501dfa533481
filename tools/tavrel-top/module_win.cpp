// Loading the module on Windows: LoadLibraryW by path, GetProcAddress by name.
#include <windows.h>

#include "tools/tavrel-top/module.h"
#include "tools/tavrel-top/text_win.h"

namespace tavrel::top {
namespace {

HMODULE library = nullptr;

}  // namespace

std::string DefaultModulePath() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return "tavrel.dll";
  std::wstring path(self, length);
  path.erase(path.find_last_of(L"\\/") + 1);
  return Narrow(path) + "tavrel.dll";
}

uint32_t ProcessorCount() {
  // Every group's, also for a 32-bit program, which GetSystemInfo tells of
  // at most 32; looked up, since Windows before 7 lacks it.
  using ActiveProcessorCount = DWORD(WINAPI*)(WORD);
  const auto active = reinterpret_cast<ActiveProcessorCount>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetActiveProcessorCount")));
  if (active != nullptr) {
    const DWORD count = active(ALL_PROCESSOR_GROUPS);
    if (count != 0) return count;
  }
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

bool LoadModule(const std::string& path, ModuleApi* module, std::string* error) {
  library = LoadLibraryW(Widen(path).c_str());
  if (library == nullptr) {
    *error = "cannot load the module " + path + ": " + SystemMessage(GetLastError());
    return false;
  }
  const std::string missing = BindExports(module, [](const char* name) {
    return reinterpret_cast<void (*)()>(GetProcAddress(library, name));
  });
  if (!missing.empty()) {
    *error = path + " is not the module: it has no export named " + missing;
    UnloadModule();
    return false;
  }
  return true;
}

void UnloadModule() {
  if (library != nullptr) FreeLibrary(library);
  library = nullptr;
}

}  // namespace tavrel::top
