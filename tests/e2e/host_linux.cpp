// The Linux host: loads libtavrel.so by path with dlopen.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/host.h"

namespace tavrel::host {
namespace {

void* library = nullptr;

template <typename Function>
bool Bind(const char* name, Function* function, std::string* error) {
  void* entryPoint = dlsym(library, name);
  if (entryPoint == nullptr) {
    *error = std::string("no export named ") + name;
    return false;
  }
  *function = reinterpret_cast<Function>(entryPoint);
  return true;
}

struct Spinner {
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace

bool LoadModule(Module* module, std::string* error) {
  library = dlopen(TAVREL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = dlerror();
    return false;
  }
  return Bind("Init", &module->Init, error) && Bind("Start", &module->Start, error) &&
         Bind("Stop", &module->Stop, error) && Bind("Uninit", &module->Uninit, error) &&
         Bind("GetCpuMemoryUsage", &module->GetCpuMemoryUsage, error) &&
         Bind("fnTavrel", &module->fnTavrel, error);
}

void UnloadModule() {
  if (library != nullptr) dlclose(library);
  library = nullptr;
}

// Computed from /proc/meminfo here, independently of the module's parser.
int MemoryLoadPercent() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  unsigned long long total = 0, available = 0;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string name;
    unsigned long long kib = 0;
    fields >> name >> kib;
    if (name == "MemTotal:") total = kib;
    if (name == "MemAvailable:") available = kib;
  }
  return total == 0 ? -1 : static_cast<int>((total - available) * 100 / total);
}

int ProcessorCount() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

BusyCore::BusyCore() {
  auto* spinner = new Spinner;
  spinner->thread = std::thread([spinner] {
    while (!spinner->stop.load(std::memory_order_relaxed)) {
    }
  });
  thread_ = spinner;
}

BusyCore::~BusyCore() {
  auto* spinner = static_cast<Spinner*>(thread_);
  spinner->stop = true;
  spinner->thread.join();
  delete spinner;
}

void SleepMilliseconds(int milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

}  // namespace tavrel::host
