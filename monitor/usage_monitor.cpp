// Portable.
#include "monitor/usage_monitor.h"

#include <cstring>
#include <new>

#include "monitor/usage_math.h"

namespace tavrel {

ProcessorQueryBuffer::~ProcessorQueryBuffer() { delete[] heapRecords_; }

void ProcessorQueryBuffer::Prepare(int processors) {
  if (processors > kInlineRecords && processors > heapCapacity_) {
    auto* grown = new (std::nothrow) SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION[processors];
    if (grown != nullptr) {
      delete[] heapRecords_;
      heapRecords_ = grown;
      heapCapacity_ = processors;
    }
  }
  if (processors > kInlineRecords && heapRecords_ != nullptr) {
    records_ = heapRecords_;
    capacity_ = heapCapacity_;
  } else {
    records_ = inlineRecords_;
    capacity_ = kInlineRecords;
  }
  // A record the system leaves unfilled must add nothing to the sums.
  std::memset(static_cast<void*>(records_), 0, length());
}

static_assert(sizeof(MEMORYSTATUSEX) == 64, "the memory query is told 64 bytes");

UsageMonitor::UsageMonitor() { InitializeCriticalSection(&lock); }

UsageMonitor::~UsageMonitor() { DeleteCriticalSection(&lock); }

int UsageMonitor::Start() {
  SYSTEM_INFO systemInfo;
  GetSystemInfo(&systemInfo);
  processorCount.store(static_cast<int32_t>(systemInfo.dwNumberOfProcessors),
                       std::memory_order_relaxed);

  if (!ntdllModule) {
    queryInfo = EntryPoints::HoldNtQuerySystemInformation(&ntdllModule);
    if (queryInfo == nullptr) {
      Stop();
      return 0;
    }
  }
  if (!stopEvent) {
    stopEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!stopEvent) {
      Stop();
      return 0;
    }
  }
  if (samplingThread) return 1;
  samplingThread.reset(reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, SamplingThreadProc, this, 0, &samplingThreadId)));
  if (!samplingThread) {
    Stop();
    return 0;
  }
  return 1;
}

void UsageMonitor::Stop() {
  // The thread reads stopEvent and calls through queryInfo until it ends, so
  // both are released only after the wait.
  if (stopEvent) SetEvent(stopEvent.get());
  if (samplingThread) {
    WaitForSingleObject(samplingThread.get(), INFINITE);
    samplingThread.reset();
  }
  stopEvent.reset();
  queryInfo = nullptr;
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
  const uint64_t idleDelta = idle - prevIdleTime;
  const uint64_t totalDelta = total - prevTotalTime;
  if (totalDelta != 0) {
    // The whole update, path lookups included, is one hold of the lock: a
    // reader never sees a half-updated cycle.
    CriticalSectionLock hold(&lock);
    cpuUsage = CpuPercent(totalDelta - idleDelta, totalDelta);
    RefreshProcessTable(processTable, processIds);
    UpdateProcessUsage(processTable, static_cast<int64_t>(totalDelta));
  }
  prevIdleTime = idle;
  prevTotalTime = total;
}

int UsageMonitor::QueryProcessorTimes(ProcessorQueryBuffer& buffer, uint64_t* total,
                                      uint64_t* idle) {
  *total = 0;
  *idle = 0;
  const int processors = processorCount.load(std::memory_order_relaxed);
  buffer.Prepare(processors);
  const NTSTATUS status = queryInfo(SystemProcessorPerformanceInformation, buffer.records(),
                                    buffer.length(), nullptr);
  if (status < 0) return 0;
  const SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION* records = buffer.records();
  for (int i = 0; i < processors && i < buffer.capacity(); ++i) {
    // Each record's kernel time includes its idle time.
    *idle += static_cast<uint64_t>(records[i].IdleTime.QuadPart);
    *total += static_cast<uint64_t>(records[i].KernelTime.QuadPart) +
              static_cast<uint64_t>(records[i].UserTime.QuadPart);
  }
  return 1;
}

int UsageMonitor::QueryCpuMemoryUsage(int32_t* usage) {
  if (usage == nullptr) return 0;
  {
    CriticalSectionLock hold(&lock);
    usage[0] = cpuUsage;
  }
  // Measured at the call, outside the lock: the two figures are not taken
  // at one instant.
  MEMORYSTATUSEX memory;
  std::memset(&memory, 0, sizeof memory);
  memory.dwLength = sizeof memory;
  if (!GlobalMemoryStatusEx(&memory) || memory.ullTotalPhys == 0) return 1;
  usage[1] = MemoryLoad(memory.ullTotalPhys, memory.ullAvailPhys);
  return 1;
}

int32_t UsageMonitor::SnapshotProcessUsage(ProcessUsageRecord** outArray, int32_t* outCount) {
  return tavrel::SnapshotProcessUsage(&lock, processTable, outArray, outCount);
}

}  // namespace tavrel
