// Portable.
#include "monitor/usage_monitor.h"

#include <cstring>
#include <new>

#include "monitor/usage_math.h"
#include "process/process_snapshot.h"

namespace tavrel {

static_assert(sizeof(MEMORYSTATUSEX) == 64, "the memory query is told 64 bytes");

UsageMonitor::UsageMonitor() { owner.store(platform::ForkGeneration(), std::memory_order_release); }

UsageMonitor::~UsageMonitor() = default;

bool UsageMonitor::Start() {
  AdoptIfForked();
  ForkMark mark(&changing, kLifecycle);
  if (!ntdllModule) {
    queryInfo = EntryPoints::HoldNtQuerySystemInformation(&ntdllModule);
    if (queryInfo == nullptr) {
      Stop();
      return false;
    }
    processorBinding = BindProcessorQuery(ntdllModule.get());
  }
  // Read on every call, also while sampling runs.
  processorCount.store(CountProcessors(), std::memory_order_relaxed);
  if (!stopEvent) {
    stopEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!stopEvent) {
      Stop();
      return false;
    }
  }
  // The lock's commit needs its event from the thread's first cycle on.
  if (!lock.Acquire()) {
    Stop();
    return false;
  }
  if (samplingThread) return true;
  samplingThread.reset(reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, SamplingThreadProc, this, 0, nullptr)));
  if (!samplingThread) {
    Stop();
    return false;
  }
  return true;
}

void UsageMonitor::Stop() {
  AdoptIfForked();
  // The thread reads stopEvent and calls through queryInfo until it ends, so
  // both are released only after the wait.
  if (stopEvent) SetEvent(stopEvent.get());
  if (samplingThread) WaitForSingleObject(samplingThread.get(), INFINITE);
  ForkMark mark(&changing, kLifecycle);
  samplingThread.reset();
  stopEvent.reset();
  lock.Release();
  queryInfo = nullptr;
  processorBinding = ProcessorQueryBinding();
  ntdllModule.reset();
}

unsigned WINAPI UsageMonitor::SamplingThreadProc(void* argument) {
  if (argument != nullptr) static_cast<UsageMonitor*>(argument)->SampleLoop();
  return 0;
}

void UsageMonitor::SampleLoop() {
  ProcessorQueryBuffer buffer;
  for (;;) {
    // The wait comes first: the first cycle runs one period after the start.
    // A failed wait counts as a time-out; only the signal ends the loop.
    if (WaitForSingleObject(stopEvent.get(), kSamplingPeriodMilliseconds) == WAIT_OBJECT_0) {
      return;
    }
    SampleCycle(buffer);
  }
}

void UsageMonitor::SampleCycle(ProcessorQueryBuffer& buffer) {
  uint64_t idleDelta = 0;
  uint64_t totalDelta = 0;
  {
    ForkMark mark(&changing, kBaseline);
    uint64_t total = 0;
    uint64_t idle = 0;
    // A failed query keeps the last good sample as the baseline, so the next
    // good cycle's deltas span the failed ones.
    if (!QueryProcessorTimes(buffer, &total, &idle)) return;
    // The first good sample only lays the baseline.
    if (prevTotalTime == 0) {
      prevTotalTime = total;
      prevIdleTime = idle;
      return;
    }
    idleDelta = idle - prevIdleTime;
    totalDelta = total - prevTotalTime;
    // The sample is the baseline from here on, as each processor's part of
    // it already is.
    prevIdleTime = idle;
    prevTotalTime = total;
  }
  if (totalDelta == 0) return;
  // Every system call of the table's pass is made without the lock: this
  // thread is the table's only writer. The outcome, the order of the
  // records among it, is applied in one hold, so a snapshot sees either
  // cycle whole; the CPU figure is published in the same hold.
  ForkMark mark(&changing, kTableWork);
  tablePass.RefreshProcessTable(tableCycle);
  tablePass.UpdateProcessUsage(tableCycle, static_cast<int64_t>(totalDelta));
  {
    AloneHold hold(&lock);
    ForkMark applying(&changing, kApplying);
    cpuUsage.store(CpuPercent(totalDelta - idleDelta, totalDelta), std::memory_order_relaxed);
    tableCycle.Commit();
  }
  tableCycle.Release();
}

bool UsageMonitor::QueryProcessorTimes(ProcessorQueryBuffer& buffer, uint64_t* total,
                                       uint64_t* idle) {
  return tavrel::QueryProcessorTimes(queryInfo, processorBinding,
                                    processorCount.load(std::memory_order_relaxed), buffer,
                                    processorBaseline, total, idle);
}

bool UsageMonitor::QueryCpuMemoryUsage(int32_t* usage) {
  if (usage == nullptr) return false;
  AdoptIfForked();
  usage[0] = cpuUsage.load(std::memory_order_relaxed);
  // Measured at the call, outside the lock: the two figures are not taken
  // at one instant.
  MEMORYSTATUSEX memory;
  std::memset(&memory, 0, sizeof memory);
  memory.dwLength = sizeof memory;
  if (!GlobalMemoryStatusEx(&memory) || memory.ullTotalPhys == 0) return true;
  usage[1] = MemoryLoad(memory.ullTotalPhys, memory.ullAvailPhys);
  return true;
}

bool UsageMonitor::SnapshotProcessUsage(ProcessUsageRecord** outArray, int32_t* outCount) {
  if (outArray == nullptr || outCount == nullptr) return false;
  AdoptIfForked();
  // Sized by the table's count as last published; should the table have
  // changed since, prepared again at its size. The count changes only when a
  // cycle is applied, so this settles at once.
  ProcessSnapshot snapshot;
  for (;;) {
    const size_t count = processTable.CountHint();
    if (!snapshot.Prepare(count)) return false;
    // Nothing but one walk of the table's order, one copy of each record,
    // under the lock, which other readers share.
    SharedHold hold(&lock);
    if (snapshot.Copy(processTable)) break;
  }
  return snapshot.HandOut(outArray, outCount);
}

}  // namespace tavrel
