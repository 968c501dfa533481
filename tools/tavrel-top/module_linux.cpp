// Loading the module on Linux: dlopen by path, dlsym by name.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "tools/tavrel-top/module.h"

namespace tavrel::top {
namespace {

void* library = nullptr;

}  // namespace

// The module beside the program (a build tree), else in ../lib beside its
// folder (an unpacked tarball, an installed prefix), else the SONAME, which
// the dynamic loader finds where the system's libraries are (the .debs).
std::string DefaultModulePath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string folder(self, static_cast<size_t>(length));
    folder.erase(folder.rfind('/') + 1);
    for (const std::string& path :
         {folder + "libtavrel.so", folder + "../lib/" TAVREL_MODULE_SONAME}) {
      if (access(path.c_str(), F_OK) == 0) return path;
    }
  }
  return TAVREL_MODULE_SONAME;
}

uint32_t ProcessorCount() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 0;
}

bool LoadModule(const std::string& path, ModuleApi* module, std::string* error) {
  library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load the module: " + std::string(reason != nullptr ? reason : path);
    return false;
  }
  const std::string missing = BindExports(
      module, [](const char* name) { return reinterpret_cast<void (*)()>(dlsym(library, name)); });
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
