// The process's own figures on Windows: its times and its working set.
#include <windows.h>
#include <psapi.h>

#include "tools/tavrel-top/self.h"

namespace tavrel::top {
namespace {

uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// 1970-01-01 in FILETIME's count of 100-ns units since 1601-01-01.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;

}  // namespace

SelfFigures ReadSelfFigures() {
  SelfFigures figures;
  FILETIME created;
  FILETIME exited;
  FILETIME kernel;
  FILETIME user;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    figures.cpuTime = Ticks(kernel) + Ticks(user);
    if (Ticks(created) >= kUnixEpoch) figures.startTime = Ticks(created) - kUnixEpoch;
  }
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
    figures.residentBytes = memory.WorkingSetSize;
  }
  return figures;
}

}  // namespace tavrel::top
