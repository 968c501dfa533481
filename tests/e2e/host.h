// What an end-to-end test needs of the host's system: loading the module as
// any host would, by path at run time, and a few figures the test computes
// itself to check the module's against. One implementation per platform.
#pragma once

#include <cstdint>
#include <string>

#include "include/tavrel.h"
#include "tools/tavrel-top/module.h"

namespace tavrel::host {

// The module as a host sees it: the loader of tavrel-top, the example host,
// serves the tests as well, so that they load the module exactly as it does.
using Module = top::ModuleApi;

// Loads the module under test and binds every export by its plain name.
// False, with the reason in `error`, when the module or an export is missing.
bool LoadModule(Module* module, std::string* error);
void UnloadModule();

// Physical memory in use, in percent, as the host's own system reports it.
int MemoryLoadPercent();
int ProcessorCount();
unsigned long CurrentProcessId();

// What the module's figures are computed from, read by the test itself, in
// 100-ns units: the time of all processors together, busy or idle, with the
// idle part of it, from the same counters as the module's and summed
// processor by processor as the module sums them; and one process's kernel
// and user time (0 when it cannot be read). Each only grows.
struct ProcessorsTime {
  uint64_t total = 0;
  uint64_t idle = 0;
};
ProcessorsTime AllProcessorsTime();
uint64_t ProcessTime(unsigned long processId);

// Linux only: field `field` of /proc/<pid>/stat as the kernel numbers them,
// from 3 on (the name, the second, ends at the last ')'); 0 when it cannot
// be read.
unsigned long long ProcessStatField(unsigned long processId, int field);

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

// False where the system does not report the processor time of processes
// other than the caller's: Wine (8.0) reports a constant kernel time and no
// user time for them, so their usage reads 0 there.
bool SystemReportsOtherProcessesTimes();

// This test program's own executable, as the module should name it.
std::u16string ExecutablePath();
// Whether a record's path names `path`: case ignored on Windows.
bool SamePath(const TavrelChar16* recordPath, const std::u16string& path);

// A child running this test program in a mode of RunAsChild: "--spin"
// keeps one processor busy, "--sleep" waits; both until the child is ended.
class ChildProcess {
 public:
  explicit ChildProcess(const char* mode);
  ~ChildProcess();  // ends it, if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  uint32_t id() const { return id_; }
  // Ends the child and waits until it is gone.
  void End();

 private:
  uint32_t id_ = 0;
  void* handle_ = nullptr;
};

// What the test program does when started as a child; true when it was.
// Besides the modes of ChildProcess: "--rename NAME" names itself NAME and
// waits; "--exec-after-line PROGRAM" starts PROGRAM --sleep once a line
// comes on its standard input (Linux).
bool RunAsChild(int argc, char** argv);

}  // namespace tavrel::host
