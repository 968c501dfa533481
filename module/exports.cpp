// The exported interface: plain C functions over the one monitor. Portable.

#include <new>

#include "include/tavrel.h"
#include "monitor/usage_monitor.h"

using tavrel::UsageMonitor;

namespace {

// The single monitor; null while none exists. Neither locked nor atomic: the
// host makes the lifecycle calls one at a time and runs no export while Init
// or Uninit runs, and the other calls only read it.
UsageMonitor* moduleMonitor = nullptr;

}  // namespace

extern "C" {

TAVREL_API int32_t TAVREL_CALL Init(void) {
  if (moduleMonitor != nullptr) return 1;
  moduleMonitor = new (std::nothrow) UsageMonitor();
  return moduleMonitor != nullptr ? 1 : 0;
}

TAVREL_API int32_t TAVREL_CALL Start(void) {
  return moduleMonitor != nullptr && moduleMonitor->Start() ? 1 : 0;
}

TAVREL_API void TAVREL_CALL Stop(void) {
  if (moduleMonitor != nullptr) moduleMonitor->Stop();
}

TAVREL_API void TAVREL_CALL Uninit(void) {
  if (moduleMonitor == nullptr) return;
  // A host that forgot Stop must not leave the sampling thread running on
  // freed memory.
  moduleMonitor->Stop();
  // Let go before it is destroyed: nothing finds a half-destroyed monitor.
  UsageMonitor* monitor = moduleMonitor;
  moduleMonitor = nullptr;
  delete monitor;
}

TAVREL_API int32_t TAVREL_CALL GetCpuMemoryUsage(int32_t usage[2]) {
  if (usage == nullptr || moduleMonitor == nullptr) return 0;
  return moduleMonitor->QueryCpuMemoryUsage(usage) ? 1 : 0;
}

TAVREL_API int32_t TAVREL_CALL GetProcessUsage(ProcessUsageRecord** outArray, int32_t* outCount) {
  if (outArray == nullptr || outCount == nullptr || moduleMonitor == nullptr) return 0;
  return moduleMonitor->SnapshotProcessUsage(outArray, outCount) ? 1 : 0;
}

// The counterpart of the snapshot's allocation, for hosts that do not share
// the module's C++ run-time.
TAVREL_API void TAVREL_CALL FreeProcessUsage(ProcessUsageRecord* array) { ::operator delete(array); }

TAVREL_API int32_t TAVREL_CALL fnTavrel(void) { return 42; }

}  // extern "C"
