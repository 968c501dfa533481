// What an end-to-end test needs of the host's system: loading the module as
// any host would, by path at run time, and a few figures the test computes
// itself to check the module's against. One implementation per platform.
#pragma once

#include <string>

#include "include/tavrel.h"

namespace tavrel::host {

struct Module {
  TavrelInitFunction Init = nullptr;
  TavrelStartFunction Start = nullptr;
  TavrelStopFunction Stop = nullptr;
  TavrelUninitFunction Uninit = nullptr;
  TavrelGetCpuMemoryUsageFunction GetCpuMemoryUsage = nullptr;
  TavrelFnTavrelFunction fnTavrel = nullptr;
};

// Loads the module under test and binds every export by its plain name.
// False, with the reason in `error`, when the module or an export is missing.
bool LoadModule(Module* module, std::string* error);
void UnloadModule();

// Physical memory in use, in percent, as the host's own system reports it.
int MemoryLoadPercent();
int ProcessorCount();

// Keeps one processor busy from construction to destruction.
class BusyCore {
 public:
  BusyCore();
  ~BusyCore();
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;

 private:
  void* thread_;
};

void SleepMilliseconds(int milliseconds);

}  // namespace tavrel::host
