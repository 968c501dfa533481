// Loading the module on Windows: LoadLibraryW by path, GetProcAddress by name.
#include <windows.h>

#include "tools/tavrel-top/module.h"
#include "tools/tavrel-top/text_win.h"

namespace tavrel::top {
namespace {

HMODULE library = nullptr;

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  std::string result = "error " + std::to_string(code);
  if (!message.empty()) result += " (" + Narrow(message) + ")";
  return result;
}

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
