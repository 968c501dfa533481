#include "tests/double/system_double.h"

#include <pthread.h>

#include <cstring>

namespace tavrel::testing {
namespace {

struct Sample {
  NTSTATUS status = STATUS_SUCCESS;
  int count = 0;
  ProcessorRecord records[SystemDouble::kMaxProcessors];
};

struct FaultRule {
  long armedAt = 0;  // call count when armed
  long nth = 0;      // 0: no rule
  bool fromThenOn = false;
};

constexpr int kMaxLoggedQueries = 256;

// The script is read by the sampling thread and written by the test thread.
// Nothing here allocates, so that the module's heap accounting and
// allocation failures see only the module.
pthread_mutex_t scriptMutex = PTHREAD_MUTEX_INITIALIZER;

struct Script {
  int processorCount = 4;
  Sample samples[SystemDouble::kMaxQueuedSamples];
  int queued = 0;    // samples appended
  int consumed = 0;  // samples taken; the last one taken repeats
  uint64_t memoryTotal = 0;
  uint64_t memoryAvailable = 0;
  ProcessorQuery queries[kMaxLoggedQueries];
  int queryCount = 0;
  long calls[static_cast<int>(Call::kCount)] = {};
  FaultRule faults[static_cast<int>(Call::kCount)] = {};
};
Script script;

class ScriptLock {
 public:
  ScriptLock() { pthread_mutex_lock(&scriptMutex); }
  ~ScriptLock() { pthread_mutex_unlock(&scriptMutex); }
};

// Caller holds the script lock. Counts the call and applies its rule.
bool CountAndDecide(Call call) {
  const int index = static_cast<int>(call);
  const long count = ++script.calls[index];
  const FaultRule& rule = script.faults[index];
  if (rule.nth == 0) return false;
  const long ordinal = count - rule.armedAt;
  return rule.fromThenOn ? ordinal >= rule.nth : ordinal == rule.nth;
}

NTSTATUS NTAPI DoubleNtQuerySystemInformation(ULONG informationClass, PVOID information,
                                              ULONG length, PULONG returnLength) {
  ScriptLock lock;
  if (script.queryCount < kMaxLoggedQueries) {
    ProcessorQuery& query = script.queries[script.queryCount];
    query.informationClass = informationClass;
    query.length = length;
    query.returnLengthGiven = returnLength != nullptr;
    const auto* bytes = static_cast<const unsigned char*>(information);
    query.zeroFilled = true;
    for (ULONG i = 0; i < length; ++i) query.zeroFilled = query.zeroFilled && bytes[i] == 0;
  }
  ++script.queryCount;
  if (CountAndDecide(Call::NtQuerySystemInformation)) return STATUS_UNSUCCESSFUL;
  if (informationClass != SystemProcessorPerformanceInformation) return STATUS_INVALID_INFO_CLASS;
  if (script.queued == 0) return STATUS_UNSUCCESSFUL;
  if (script.consumed < script.queued) ++script.consumed;
  const Sample& sample = script.samples[script.consumed - 1];
  if (sample.status < 0) return sample.status;
  const ULONG needed =
      static_cast<ULONG>(script.processorCount) * sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION);
  if (returnLength != nullptr) *returnLength = needed;
  // As on Windows: the buffer must have room for every processor.
  if (length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* records = static_cast<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION*>(information);
  for (int i = 0; i < sample.count && i < script.processorCount; ++i) {
    records[i].IdleTime.QuadPart = static_cast<LONGLONG>(sample.records[i].idle);
    records[i].KernelTime.QuadPart = static_cast<LONGLONG>(sample.records[i].kernel);
    records[i].UserTime.QuadPart = static_cast<LONGLONG>(sample.records[i].user);
  }
  return sample.status;
}

const platform::SystemExport kNtdllExports[] = {
    {"NtQuerySystemInformation", reinterpret_cast<void (*)()>(&DoubleNtQuerySystemInformation)},
};

const platform::SystemLibrary kLibraries[] = {
    {u"ntdll.dll", kNtdllExports, sizeof kNtdllExports / sizeof kNtdllExports[0]},
    {u"kernel32.dll", nullptr, 0},
};

}  // namespace

void SystemDouble::Reset() {
  {
    ScriptLock lock;
    script.processorCount = 4;
    script.queued = 0;
    script.consumed = 0;
    script.memoryTotal = 8ull << 30;
    script.memoryAvailable = 4ull << 30;
    script.queryCount = 0;
    for (auto& calls : script.calls) calls = 0;
    for (auto& rule : script.faults) rule = FaultRule();
  }
  platform::ResetKernelStats();
  platform::UseVirtualTime(true);
  HeapDouble::Clear();
}

void SystemDouble::SetProcessorCount(int processors) {
  ScriptLock lock;
  script.processorCount = processors;
}

void SystemDouble::QueueSample(const ProcessorRecord* records, int count, NTSTATUS status) {
  ScriptLock lock;
  if (script.queued == kMaxQueuedSamples || count > kMaxProcessors) return;
  Sample& sample = script.samples[script.queued++];
  sample.status = status;
  sample.count = count;
  for (int i = 0; i < count; ++i) sample.records[i] = records[i];
}

void SystemDouble::QueueTotals(uint64_t total, uint64_t idle, NTSTATUS status) {
  ProcessorRecord record;
  record.idle = idle;
  record.kernel = idle;
  record.user = total - idle;
  QueueSample(&record, 1, status);
}

int SystemDouble::SamplesLeft() {
  ScriptLock lock;
  return script.queued - script.consumed;
}

void SystemDouble::SetMemory(uint64_t totalBytes, uint64_t availableBytes) {
  ScriptLock lock;
  script.memoryTotal = totalBytes;
  script.memoryAvailable = availableBytes;
}

int SystemDouble::ProcessorQueryCount() {
  ScriptLock lock;
  return script.queryCount;
}

ProcessorQuery SystemDouble::ProcessorQueryAt(int index) {
  ScriptLock lock;
  return index >= 0 && index < kMaxLoggedQueries ? script.queries[index] : ProcessorQuery();
}

void SystemDouble::FailCall(Call call, int nth, bool fromThenOn) {
  ScriptLock lock;
  FaultRule& rule = script.faults[static_cast<int>(call)];
  rule.armedAt = script.calls[static_cast<int>(call)];
  rule.nth = nth;
  rule.fromThenOn = fromThenOn;
}

long SystemDouble::CallCount(Call call) {
  ScriptLock lock;
  return script.calls[static_cast<int>(call)];
}

bool SystemDouble::RunCycles(int cycles) {
  constexpr DWORD kLimitMilliseconds = 10000;
  for (int i = 0; i < cycles; ++i) {
    if (!platform::WaitForTimedWait(platform::TimedWaitsEntered(), kLimitMilliseconds)) {
      return false;
    }
    const uint64_t parked = platform::TimedWaitsEntered();
    platform::AdvanceVirtualTime(1000);
    if (!platform::WaitForTimedWait(parked + 1, kLimitMilliseconds)) return false;
  }
  return true;
}

}  // namespace tavrel::testing

// ---- The backend's side of the emulation's seams ----

namespace tavrel::platform {

const SystemLibrary* SystemLibraries(size_t* count) {
  *count = sizeof testing::kLibraries / sizeof testing::kLibraries[0];
  return testing::kLibraries;
}

bool ShouldFail(Call call) {
  testing::ScriptLock lock;
  return testing::CountAndDecide(call);
}

}  // namespace tavrel::platform

// ---- The data sources ----

void GetSystemInfo(SYSTEM_INFO* systemInfo) {
  std::memset(systemInfo, 0, sizeof *systemInfo);
  tavrel::testing::ScriptLock lock;
  systemInfo->dwNumberOfProcessors = static_cast<DWORD>(tavrel::testing::script.processorCount);
  systemInfo->dwPageSize = 4096;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* buffer) {
  using tavrel::testing::script;
  tavrel::testing::ScriptLock lock;
  if (tavrel::testing::CountAndDecide(tavrel::platform::Call::GlobalMemoryStatusEx)) return FALSE;
  if (buffer->dwLength != sizeof(MEMORYSTATUSEX)) return FALSE;
  buffer->ullTotalPhys = script.memoryTotal;
  buffer->ullAvailPhys = script.memoryAvailable;
  return TRUE;
}
