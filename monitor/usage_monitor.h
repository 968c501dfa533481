// The monitor behind the exported interface: the lock, the sampling thread
// and the event that ends it, the binding of the native processor query, and
// the figures the thread keeps. Portable.
#pragma once

#include <atomic>
#include <cstdint>

#include "entrypoints/entry_points.h"
#include "include/tavrel.h"
#include "monitor/processor_query.h"
#include "monitor/shared_lock.h"
#include "process/process_table.h"
#include "process/process_update.h"
#include "win32/fork.h"
#include "win32/scoped_handle.h"
#include "win32/win32.h"

namespace tavrel {

class UsageMonitor {
 public:
  // The sampling thread's cycle: it waits this long on the stop event before
  // each sample.
  static constexpr DWORD kSamplingPeriodMilliseconds = 1000;

  // A stopped monitor: no baseline, CPU usage 0.
  UsageMonitor();
  // The owner stops the monitor first; destruction neither signals nor waits.
  ~UsageMonitor();

  UsageMonitor(const UsageMonitor&) = delete;
  UsageMonitor& operator=(const UsageMonitor&) = delete;

  // True when the sampling thread runs afterwards, whether this call started
  // it or it ran already (then only the processor count is read again);
  // false when a step failed, after Stop has released whatever the call
  // acquired.
  bool Start();

  // Returns once the sampling thread has ended; releases what Start
  // acquired, in reverse order. The figures and the baseline stay.
  void Stop();

  // usage[0] = the latest system CPU percent; usage[1] = the memory load,
  // measured now, left untouched when the system cannot report it. False
  // only when usage is null.
  bool QueryCpuMemoryUsage(int32_t* usage);

  // A new array of the table's records, highest usage first, for the host
  // to free with the global operator delete; see GetProcessUsage.
  bool SnapshotProcessUsage(ProcessUsageRecord** outArray, int32_t* outCount);

 private:
  static unsigned WINAPI SamplingThreadProc(void* argument);

  // Every export's first step: a copy of the process made by fork takes the
  // monitor over before its first use there. One load and a comparison.
  void AdoptIfForked() {
    if (!OwnedHere(owner)) TakeOverAfterFork();
  }
  // The copy's take-over (usage_monitor_posix.cpp; docs/forking.md): the
  // monitor is Stopped there, and keeps what it can know whole.
  void TakeOverAfterFork();

  // Runs on the sampling thread until stopEvent is signalled.
  void SampleLoop();
  // One cycle after the wait: sample, then compute under the lock.
  void SampleCycle(ProcessorQueryBuffer& buffer);
  // Summed kernel-plus-user and idle times of every processor, 100-ns units.
  // False, both outputs 0, after a failure.
  bool QueryProcessorTimes(ProcessorQueryBuffer& buffer, uint64_t* total, uint64_t* idle);

  // The generation the monitor belongs to (a forked copy's take-over makes
  // it its own), and what the threads of the process are changing, for a
  // copy forked meanwhile: the sampling thread the baseline, the table's
  // cycle and, within it, the records the host sees (ForkMark); a lifecycle
  // call the handles and the binding.
  ForkOwner owner{0};
  static constexpr uint32_t kBaseline = 1;
  static constexpr uint32_t kTableWork = 2;
  static constexpr uint32_t kApplying = 4;
  static constexpr uint32_t kLifecycle = 8;
  std::atomic<uint32_t> changing{0};
  ScopedKernelHandle samplingThread;
  ScopedKernelHandle stopEvent;
  // Guards processTable's records, list and order. Held alone by the
  // sampling thread only to apply a cycle it has measured (once the copies
  // under way have ended), and shared by readers only to copy: the cycle's
  // system calls are made without it.
  SharedLock lock;
  uint64_t prevIdleTime = 0;      // sampling thread only
  uint64_t prevTotalTime = 0;     // sampling thread only; 0: no baseline yet
  // Each processor's times at the last good sample; sampling thread only.
  ProcessorBaseline processorBaseline;
  // Published by each cycle's commit; read without the lock, so the CPU
  // query never waits for a snapshot's copy or a commit.
  std::atomic<int32_t> cpuUsage{0};
  ScopedLibrary ntdllModule;
  EntryPoints::NtQuerySystemInformationFunction queryInfo = nullptr;
  // The version, the groups and NtQuerySystemInformationEx, bound beside
  // queryInfo and released with it.
  ProcessorQueryBinding processorBinding;
  ProcessTable processTable;
  // Written by every Start, also while the sampling thread reads it.
  std::atomic<int32_t> processorCount{0};
  // The sampling thread's working storage for the table's cycle and its
  // pass, kept between cycles so that a machine of many processes does not
  // allocate every cycle.
  TableCycle tableCycle{processTable};
  ProcessTablePass tablePass;
};

}  // namespace tavrel
