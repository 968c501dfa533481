// Loading the module on Linux: dlopen by path, dlsym by name.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "tools/tavrel-top/module.h"

namespace tavrel::top {
namespace {

void* library = nullptr;

template <typename Function>
bool Bind(const char* name, Function* function, std::string* missing) {
  void* entryPoint = dlsym(library, name);
  if (entryPoint == nullptr) {
    if (missing->empty()) *missing = name;
    return false;
  }
  *function = reinterpret_cast<Function>(entryPoint);
  return true;
}

}  // namespace

std::string DefaultModulePath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "libtavrel.so";
  std::string path(self, static_cast<size_t>(length));
  path.erase(path.rfind('/') + 1);
  return path + "libtavrel.so";
}

bool LoadModule(const std::string& path, ModuleApi* module, std::string* error) {
  library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load the module: " + std::string(reason != nullptr ? reason : path);
    return false;
  }
  std::string missing;
  Bind("Init", &module->Init, &missing);
  Bind("Start", &module->Start, &missing);
  Bind("Stop", &module->Stop, &missing);
  Bind("Uninit", &module->Uninit, &missing);
  Bind("GetCpuMemoryUsage", &module->GetCpuMemoryUsage, &missing);
  Bind("GetProcessUsage", &module->GetProcessUsage, &missing);
  Bind("fnTavrel", &module->fnTavrel, &missing);
  if (!missing.empty()) {
    *error = path + " is not the module: it has no export named " + missing;
    UnloadModule();
    return false;
  }
  return true;
}

void UnloadModule() {
  if (library != nullptr) dlclose(library);
  library = nullptr;
}

}  // namespace tavrel::top
