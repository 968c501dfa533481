// The module as tavrel-top sees it: loaded by path at run time, as any host
// loads it, with every export bound by its plain name. One implementation per
// platform (module_linux.cpp, module_win.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "include/tavrel.h"

namespace tavrel::top {

struct ModuleApi {
  TavrelInitFunction Init = nullptr;
  TavrelStartFunction Start = nullptr;
  TavrelStopFunction Stop = nullptr;
  TavrelUninitFunction Uninit = nullptr;
  TavrelGetCpuMemoryUsageFunction GetCpuMemoryUsage = nullptr;
  TavrelGetProcessUsageFunction GetProcessUsage = nullptr;
  TavrelFreeProcessUsageFunction FreeProcessUsage = nullptr;
  TavrelFnTavrelFunction fnTavrel = nullptr;
};

// Init and Start of a loaded module, and Stop and Uninit of what succeeded
// once it goes out of scope, also when a want of memory unwinds the scope:
// the module must be stopped before it is unloaded.
class RunningModule {
 public:
  explicit RunningModule(const ModuleApi& module) : module_(module) {}
  RunningModule(const RunningModule&) = delete;
  RunningModule& operator=(const RunningModule&) = delete;
  ~RunningModule() {
    if (started_) module_.Stop();
    if (initialised_) module_.Uninit();
  }

  // False, with the reason in *error, when Init or Start fails.
  bool Start(std::string* error) {
    initialised_ = module_.Init() == 1;
    if (!initialised_) {
      *error = "the module's Init failed";
      return false;
    }
    started_ = module_.Start() == 1;
    if (!started_) *error = "the module's Start failed";
    return started_;
  }

 private:
  const ModuleApi& module_;
  bool initialised_ = false;
  bool started_ = false;
};

// The module to load when none is named: tavrel.dll in the program's own
// folder; on Linux libtavrel.so there, else the installed one.
std::string DefaultModulePath();

// The processors of this machine that the module's CPU percentages are
// shares of: those the system runs; 0 when it cannot tell.
uint32_t ProcessorCount();

// Loads the module at `path` (UTF-8) and binds every export. False, with a
// one-line reason in *error, when it cannot be loaded or lacks an export; it
// is then unloaded again. One module at a time.
bool LoadModule(const std::string& path, ModuleApi* module, std::string* error);
// Unloads it: only after Stop and Uninit.
void UnloadModule();

// Binds every export through `lookup(name)`, which gives the entry point as
// a `void (*)()`, or null. The name of the first export missing, or "".
template <typename Lookup>
std::string BindExports(ModuleApi* module, Lookup lookup) {
  std::string missing;
  auto bind = [&](const char* name, auto* function) {
    void (*entryPoint)() = lookup(name);
    if (entryPoint == nullptr && missing.empty()) missing = name;
    *function = reinterpret_cast<std::remove_pointer_t<decltype(function)>>(entryPoint);
  };
  bind("Init", &module->Init);
  bind("Start", &module->Start);
  bind("Stop", &module->Stop);
  bind("Uninit", &module->Uninit);
  bind("GetCpuMemoryUsage", &module->GetCpuMemoryUsage);
  bind("GetProcessUsage", &module->GetProcessUsage);
  bind("FreeProcessUsage", &module->FreeProcessUsage);
  bind("fnTavrel", &module->fnTavrel);
  return missing;
}

}  // namespace tavrel::top
