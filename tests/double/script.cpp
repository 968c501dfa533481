// The test double's script: what the system answers, set by the tests and
// read by the double's Win32 functions (win32_double.cpp).

#include "tests/double/script.h"

#include "entrypoints/entry_point_cache.h"
#include "tests/double/heap_double.h"
#include "tests/double/kernel_instruments.h"
#include "tests/double/processor_double.h"

namespace tavrel::testing {

pthread_mutex_t scriptMutex = PTHREAD_MUTEX_INITIALIZER;
Script script;

void SystemDouble::Reset() {
  HeapExemption exempt;
  {
    ScriptLock lock;
    script.processorCount = 4;
    script.queued = 0;
    script.consumed = 0;
    script.advanceTotal = 0;
    script.advanceIdle = 0;
    script.memoryTotal = 8ull << 30;
    script.memoryAvailable = 4ull << 30;
    script.queryCount = 0;
    ResetFaults();
    script.processes.clear();
    script.processIndex.clear();
    script.enumeration.clear();
    script.files.clear();
    script.drives.clear();
    script.driveList.clear();
    script.windowsDirectory = u"C:\\Windows";
    script.systemDirectory = u"C:\\Windows\\system32";
    script.environment.clear();
    script.longPaths.clear();
    script.version = 10;
    script.counter = 0;
    script.lookupMicroseconds = 0;
    script.imageFileReads = 0;
    script.secretsDrawn = 0;
    RestoreExports();
  }
  ProcessorDouble::Reset();
  EntryPoints::ForgetCachedEntryPoints();
  platform::ResetKernelStats();
  platform::UseVirtualTime(true);
  HeapDouble::Clear();
}

void SystemDouble::AddProcess(const ProcessScript& process) {
  HeapExemption exempt;
  ScriptLock lock;
  auto found = script.processIndex.find(process.id);
  if (found != script.processIndex.end()) {
    script.processes[found->second] = process;
    return;
  }
  script.processIndex.emplace(process.id, script.processes.size());
  script.processes.push_back(process);
}

void SystemDouble::RemoveProcess(DWORD id) {
  HeapExemption exempt;
  ScriptLock lock;
  auto found = script.processIndex.find(id);
  if (found == script.processIndex.end()) return;
  script.processes.erase(script.processes.begin() + static_cast<long>(found->second));
  script.processIndex.clear();
  for (size_t i = 0; i < script.processes.size(); ++i) {
    script.processIndex.emplace(script.processes[i].id, i);
  }
}

void SystemDouble::SetProcessTimes(DWORD id, uint64_t kernelTime, uint64_t userTime) {
  ScriptLock lock;
  auto found = script.processIndex.find(id);
  if (found == script.processIndex.end()) return;
  script.processes[found->second].kernelTime = kernelTime;
  script.processes[found->second].userTime = userTime;
}

void SystemDouble::SetEnumeration(const std::vector<DWORD>& ids) {
  HeapExemption exempt;
  ScriptLock lock;
  script.enumeration = ids;
}

void SystemDouble::AddFile(const FileScript& file) {
  HeapExemption exempt;
  ScriptLock lock;
  script.files.push_back(file);
}

void SystemDouble::AddDrive(char16_t letter, const std::u16string& device, bool queryFails) {
  HeapExemption exempt;
  ScriptLock lock;
  script.drives.push_back({letter, device, queryFails});
}

void SystemDouble::SetDriveList(const std::u16string& units) {
  HeapExemption exempt;
  ScriptLock lock;
  script.driveList = units;
}

void SystemDouble::SetWindowsDirectory(const std::u16string& windows,
                                       const std::u16string& system) {
  HeapExemption exempt;
  ScriptLock lock;
  script.windowsDirectory = windows;
  script.systemDirectory = system;
}

void SystemDouble::SetEnvironmentVariable(const std::u16string& name,
                                          const std::u16string& value) {
  HeapExemption exempt;
  ScriptLock lock;
  script.environment.emplace_back(name, value);
}

void SystemDouble::SetLongPath(const std::u16string& path, const std::u16string& longPath) {
  HeapExemption exempt;
  ScriptLock lock;
  script.longPaths.emplace_back(path, longPath);
}

void SystemDouble::SetLookupMicroseconds(uint64_t microseconds) {
  ScriptLock lock;
  script.lookupMicroseconds = microseconds;
}

long SystemDouble::ImageFileReads() {
  ScriptLock lock;
  return script.imageFileReads;
}

void SystemDouble::SetVersion(int major, int minor) {
  ScriptLock lock;
  script.version = static_cast<DWORD>(major & 0xFF) | static_cast<DWORD>(minor & 0xFF) << 8;
}

void SystemDouble::SetExportPresent(const char* name, bool present) {
  ScriptLock lock;
  SetExportPresentLocked(name, present);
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
  // All of it kernel time, so that no counter falls when idle time grows
  // more than the total does.
  record.idle = idle;
  record.kernel = total;
  record.user = 0;
  QueueSample(&record, 1, status);
}

void SystemDouble::AdvanceEachQuery(uint64_t totalDelta, uint64_t idleDelta) {
  ScriptLock lock;
  script.advanceTotal = totalDelta;
  script.advanceIdle = idleDelta;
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

}  // namespace tavrel::testing

namespace tavrel::EntryPoints {

void ForgetCachedEntryPoints() {
  queryInformationProcess.store(nullptr, std::memory_order_relaxed);
  createFile.store(nullptr, std::memory_order_relaxed);
  initUnicodeString.store(nullptr, std::memory_order_relaxed);
}

}  // namespace tavrel::EntryPoints
