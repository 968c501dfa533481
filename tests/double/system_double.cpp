/*
 * Answers a set of Win32 and NT calls from one in-memory script that tests fill in through the
 * SystemDouble setters. An answering call typically takes the script lock, goes through
 * CountAndDecide, which counts it and may turn it into a failure, and then copies scripted data
 * into the caller's buffer. Handles hold no state of their own: a process handle packs an id and
 * its rights, a file handle a position in the file list, and both are looked up in the script
 * again on use. Reset puts the script back to its defaults between tests, and RunCycles steps the
 * sampling thread through virtual time while that thread reads the same script.
 */
#include "tests/double/system_double.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imagepath/native_api.h"

namespace tavrel::testing {
namespace {

// One queued answer. The records sit in a fixed array, so queuing a sample copies into place and
// allocates nothing. `count` may be smaller than the scripted processor count.
struct Sample {
  NTSTATUS status = STATUS_SUCCESS;
  int count = 0;
  ProcessorRecord records[SystemDouble::kMaxProcessors];
};

// A rule counts from the moment it was armed, not from Reset, so a test can arm it halfway through
// without knowing how many calls came before.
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
  uint64_t advanceTotal = 0;  // 0: the last answer repeats
  uint64_t advanceIdle = 0;
  uint64_t memoryTotal = 0;
  uint64_t memoryAvailable = 0;
  ProcessorQuery queries[kMaxLoggedQueries];
  int queryCount = 0;
  // Indexed by Call, like `faults`. The counts and the rules must be cleared together, since a
  // rule's armedAt is a value of its count.
  long calls[static_cast<int>(Call::kCount)] = {};
  FaultRule faults[static_cast<int>(Call::kCount)] = {};

  std::vector<ProcessScript> processes;
  // Maps an id to its position in `processes`. Whatever moves an element of that vector must bring
  // this map up to date, or lookups reach the wrong process.
  std::unordered_map<DWORD, size_t> processIndex;
  std::vector<DWORD> enumeration;
  std::vector<FileScript> files;
  struct Drive {
    char16_t letter;
    std::u16string device;
    bool queryFails;
  };
  std::vector<Drive> drives;
  std::u16string windowsDirectory, systemDirectory;
  std::vector<std::pair<std::u16string, std::u16string>> environment;
  std::vector<std::pair<std::u16string, std::u16string>> longPaths;
  DWORD version = 0;
  std::vector<std::string> absentExports;
  double failureRate = 0;
  uint64_t randomState = 0;
  long injectedFailures = 0;
};
Script script;

// The mutex has the default type, so a thread must not take it twice. Helpers marked "Caller holds
// the script lock" rely on the caller's lock, while OpenFile, ShouldFail and the public setters
// take it themselves and must be called without it.
class ScriptLock {
 public:
  ScriptLock() { pthread_mutex_lock(&scriptMutex); }
  ~ScriptLock() { pthread_mutex_unlock(&scriptMutex); }
};

// Caller holds the script lock. Counts the call and applies its rule.
bool CountAndDecide(Call call) {
  const int index = static_cast<int>(call);
  // The call is counted before anything is decided, so failed calls are part of CallCount and of a
  // rule's ordinal.
  const long count = ++script.calls[index];
  if (script.failureRate > 0) {
    // xorshift64*: the same seed fails the same calls in the same order.
    script.randomState ^= script.randomState >> 12;
    // Each counted call of whatever kind moves the one shared state on while a rate is set. Which
    // calls fail therefore depends on the order of the calls across all kinds and threads.
    script.randomState ^= script.randomState << 25;
    script.randomState ^= script.randomState >> 27;
    const uint64_t draw = (script.randomState * 0x2545F4914F6CDD1Dull) >> 11;
    // The shift by 11 leaves a 53-bit draw, and 9007199254740992 is 2^53, so the draw is compared
    // with that share of its range. A rate of 0.25 fails draws below 2^51; a rate of 1 fails every
    // call.
    if (static_cast<double>(draw) < script.failureRate * 9007199254740992.0) {
      ++script.injectedFailures;
      return true;
    }
  }
  // Reached also while a rate is set, for calls the draw let through. Failures from a rule are not
  // added to injectedFailures.
  const FaultRule& rule = script.faults[index];
  if (rule.nth == 0) return false;
  // With 5 calls made when the rule was armed and nth = 2, the 7th call has ordinal 2 and fails.
  // With fromThenOn the 8th and later ones fail too.
  const long ordinal = count - rule.armedAt;
  return rule.fromThenOn ? ordinal >= rule.nth : ordinal == rule.nth;
}

// Folds ASCII letters only; accented and other letters compare by their exact code unit.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

bool EqualFolded(std::u16string_view left, std::u16string_view right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (Fold(left[i]) != Fold(right[i])) return false;
  }
  return true;
}

// Process handles carry the id and the rights granted; file handles the
// index of their file. Nothing is allocated for them but the handle itself.
void CloseNothing(void*) {}

// The id takes the upper 32 bits and the rights the lower 32, which needs 64-bit pointers. Id 300
// (0x12C) opened with 0x410 gives 0x0000012C00000410.
void* ProcessCookie(DWORD id, DWORD access) {
  return reinterpret_cast<void*>((static_cast<uintptr_t>(id) << 32) | access);
}

// Caller holds the script lock. The process behind a handle that was granted
// `needed`, or null.
const ProcessScript* ProcessOf(HANDLE handle, DWORD needed) {
  // A null cookie means no process here, whatever the reason, and the callers turn it into their
  // own failure.
  void* cookie = platform::BackendObject(handle, platform::ObjectKind::Process);
  if (cookie == nullptr) return nullptr;
  const auto value = reinterpret_cast<uintptr_t>(cookie);
  const DWORD granted = static_cast<DWORD>(value & 0xFFFFFFFFu);
  // All the bits of `needed` must have been granted; a `needed` of 0 accepts a handle with any
  // rights.
  if ((granted & needed) != needed) return nullptr;
  // The id is looked up anew on each use, so a handle to a removed process stops resolving, and
  // one whose process was replaced sees the new data. The pointer returned is good only while the
  // lock is held, because adding or removing a process can move the vector's elements.
  auto found = script.processIndex.find(static_cast<DWORD>(value >> 32));
  return found == script.processIndex.end() ? nullptr : &script.processes[found->second];
}

// Takes the script lock itself, so the caller must have released it. The first file whose kind and
// folded path both match wins; a Win32 path never finds a native entry or the reverse.
HANDLE OpenFile(std::u16string_view path, bool native) {
  size_t index = 0;
  {
    ScriptLock lock;
    for (index = 0; index < script.files.size(); ++index) {
      if (script.files[index].native == native && EqualFolded(script.files[index].path, path)) break;
    }
    if (index == script.files.size()) return nullptr;
  }
  // The cookie is the position plus one, so that the first file does not get a null cookie.
  // Positions hold because files are only appended until Reset clears them.
  return platform::CreateBackendHandle(platform::ObjectKind::File,
                                       reinterpret_cast<void*>(index + 1), CloseNothing);
}

// Copies a script's text into a caller's buffer as the Win32 directory calls
// do: the length without the terminator, or the size needed when too small.
UINT CopyDirectory(const std::u16string& directory, LPWSTR buffer, UINT size) {
  // For "C:\Windows", 10 characters, a size of 10 returns 11 and writes nothing, while a size of
  // 11 copies the text and returns 10. A result not below `size` thus means the buffer was too
  // small.
  if (directory.size() + 1 > size) return static_cast<UINT>(directory.size() + 1);
  std::memcpy(buffer, directory.c_str(), (directory.size() + 1) * sizeof(char16_t));
  return static_cast<UINT>(directory.size());
}

NTSTATUS NTAPI DoubleNtQuerySystemInformation(ULONG informationClass, PVOID information,
                                              ULONG length, PULONG returnLength) {
  ScriptLock lock;
  // Logged before any failure is decided and before the buffer is written, so failed queries show
  // up too and zeroFilled describes what the caller passed in. A length of 0 counts as
  // zero-filled. Queries past the log's end are still counted.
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
  // An injected failure or a wrong class returns before a sample is taken, so the next good query
  // still gets that sample. A sample with a failing status, or one met by a short buffer, is used
  // up.
  if (CountAndDecide(Call::NtQuerySystemInformation)) return STATUS_UNSUCCESSFUL;
  if (informationClass != SystemProcessorPerformanceInformation) return STATUS_INVALID_INFO_CLASS;
  if (script.queued == 0) return STATUS_UNSUCCESSFUL;
  // Past the check for an empty queue, `consumed` is at least 1 after this step, which keeps the
  // index `consumed - 1` below in range.
  if (script.consumed < script.queued) {
    ++script.consumed;
  } else if (script.advanceTotal != 0) {
    // The last answer moves on, in place: one processor keeps running.
    ProcessorRecord& record = script.samples[script.queued - 1].records[0];
    // Kernel time includes idle time, so idle is added to both. With a total of 1000 and an idle
    // of 250, idle and kernel grow by 250 and user by 750: kernel plus user grows by 1000, of
    // which 750 is busy.
    record.idle += script.advanceIdle;
    record.kernel += script.advanceIdle;
    record.user += script.advanceTotal - script.advanceIdle;
  }
  const Sample& sample = script.samples[script.consumed - 1];
  if (sample.status < 0) return sample.status;
  // The size follows the scripted processor count, not the sample's record count. The length is
  // reported before the size check, so a caller with a short buffer learns what to allocate.
  const ULONG needed =
      static_cast<ULONG>(script.processorCount) * sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION);
  if (returnLength != nullptr) *returnLength = needed;
  // As on Windows: the buffer must have room for every processor.
  if (length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* records = static_cast<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION*>(information);
  // Entries beyond the sample's records keep what the caller had in them.
  for (int i = 0; i < sample.count && i < script.processorCount; ++i) {
    records[i].IdleTime.QuadPart = static_cast<LONGLONG>(sample.records[i].idle);
    records[i].KernelTime.QuadPart = static_cast<LONGLONG>(sample.records[i].kernel);
    records[i].UserTime.QuadPart = static_cast<LONGLONG>(sample.records[i].user);
  }
  return sample.status;
}

NTSTATUS NTAPI DoubleZwQueryInformationProcess(HANDLE process, ULONG informationClass,
                                               PVOID information, ULONG length,
                                               PULONG returnLength) {
  ScriptLock lock;
  if (CountAndDecide(Call::ZwQueryInformationProcess)) return STATUS_UNSUCCESSFUL;
  // From here on `script` is the process behind the handle and hides the global script.
  const ProcessScript* script = ProcessOf(process, PROCESS_QUERY_INFORMATION);
  if (script == nullptr) return STATUS_ACCESS_DENIED;
  if (informationClass != 27) return STATUS_INVALID_INFO_CLASS;
  if (script->nativeStatus < 0) return script->nativeStatus;
  const size_t bytes = script->nativeImageName.size() * sizeof(char16_t);
  // Header and text share the caller's buffer, the text right behind the UNICODE_STRING. Sizes are
  // in bytes: a name of 10 characters has Length 20 and MaximumLength 22, and needs the header
  // plus 22.
  const size_t needed = sizeof(UNICODE_STRING) + bytes + sizeof(char16_t);
  if (returnLength != nullptr) *returnLength = static_cast<ULONG>(needed);
  if (needed > length) return STATUS_INFO_LENGTH_MISMATCH;
  auto* name = static_cast<UNICODE_STRING*>(information);
  name->Buffer = reinterpret_cast<PWSTR>(name + 1);
  name->Length = static_cast<USHORT>(bytes);
  name->MaximumLength = static_cast<USHORT>(bytes + sizeof(char16_t));
  std::memcpy(name->Buffer, script->nativeImageName.c_str(), bytes + sizeof(char16_t));
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI DoubleZwCreateFile(PHANDLE file, ACCESS_MASK, POBJECT_ATTRIBUTES attributes,
                                  PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG,
                                  PVOID, ULONG) {
  {
    // The inner scope ends the lock before OpenFile, which takes it again.
    ScriptLock lock;
    if (CountAndDecide(Call::ZwCreateFile)) return STATUS_ACCESS_DENIED;
  }
  const UNICODE_STRING* name = attributes->ObjectName;
  // Length is in bytes, hence the halving; the name need not end in a NUL.
  HANDLE handle = OpenFile(std::u16string_view(name->Buffer, name->Length / 2), true);
  if (handle == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  *file = handle;
  return STATUS_SUCCESS;
}

BOOL WINAPI DoubleQueryFullProcessImageNameW(HANDLE process, DWORD, LPWSTR name, PDWORD size) {
  ScriptLock lock;
  if (CountAndDecide(Call::QueryFullProcessImageNameW)) return FALSE;
  const ProcessScript* script = ProcessOf(process, 0);
  if (script == nullptr || !script->hasFullImageName) return FALSE;
  // On entry `*size` is the room in characters, terminator included; on success it becomes the
  // length without it.
  if (script->fullImageName.size() + 1 > *size) return FALSE;
  std::memcpy(name, script->fullImageName.c_str(),
              (script->fullImageName.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(script->fullImageName.size());
  // The name and its length have been written by now, even when the scripted result is FALSE.
  return script->fullImageResult;
}

// Mutable, so that a test can take a name away; kOriginal keeps what it was.
platform::SystemExport ntdllExports[] = {
    {"NtQuerySystemInformation", reinterpret_cast<void (*)()>(&DoubleNtQuerySystemInformation)},
    {"ZwQueryInformationProcess", reinterpret_cast<void (*)()>(&DoubleZwQueryInformationProcess)},
    {"ZwCreateFile", reinterpret_cast<void (*)()>(&DoubleZwCreateFile)},
    {"RtlInitUnicodeString", reinterpret_cast<void (*)()>(&platform::InitUnicodeString)},
};
platform::SystemExport kernel32Exports[] = {
    {"QueryFullProcessImageNameW",
     reinterpret_cast<void (*)()>(&DoubleQueryFullProcessImageNameW)},
};
// Copies made while the tables are still whole, so these must stay defined after them.
// RestoreExports and SetExportPresent pair the two by position: an entry added to an export table
// needs its copy here at the same place.
const platform::SystemExport kOriginalNtdll[] = {ntdllExports[0], ntdllExports[1],
                                                 ntdllExports[2], ntdllExports[3]};
const platform::SystemExport kOriginalKernel32[] = {kernel32Exports[0]};

const platform::SystemLibrary kLibraries[] = {
    {u"ntdll.dll", ntdllExports, sizeof ntdllExports / sizeof ntdllExports[0]},
    {u"kernel32.dll", kernel32Exports, sizeof kernel32Exports / sizeof kernel32Exports[0]},
};

// Caller holds the script lock.
void RestoreExports() {
  for (size_t i = 0; i < sizeof ntdllExports / sizeof ntdllExports[0]; ++i) {
    ntdllExports[i] = kOriginalNtdll[i];
  }
  kernel32Exports[0] = kOriginalKernel32[0];
}

}  // namespace

void SystemDouble::Reset() {
  HeapExemption exempt;
  {
    ScriptLock lock;
    script.processorCount = 4;
    // Zeroing the two counters is enough to empty the queue; old samples stay in the array and are
    // overwritten as new ones are queued.
    script.queued = 0;
    script.consumed = 0;
    script.advanceTotal = 0;
    script.advanceIdle = 0;
    script.memoryTotal = 8ull << 30;
    script.memoryAvailable = 4ull << 30;
    script.queryCount = 0;
    for (auto& calls : script.calls) calls = 0;
    for (auto& rule : script.faults) rule = FaultRule();
    script.processes.clear();
    script.processIndex.clear();
    script.enumeration.clear();
    script.files.clear();
    script.drives.clear();
    script.windowsDirectory = u"C:\\Windows";
    script.systemDirectory = u"C:\\Windows\\system32";
    script.environment.clear();
    script.longPaths.clear();
    script.version = 10;
    script.failureRate = 0;
    script.injectedFailures = 0;
    RestoreExports();
  }
  NativeApi::ForgetBindings();
  platform::ResetKernelStats();
  platform::UseVirtualTime(true);
  HeapDouble::Clear();
}

void SystemDouble::AddProcess(const ProcessScript& process) {
  HeapExemption exempt;
  ScriptLock lock;
  auto found = script.processIndex.find(process.id);
  if (found != script.processIndex.end()) {
    // Replaced in place, so its position, its index entry and its place in the enumeration stay
    // the same.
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
  // Erasing moves every later process down by one, so the index is rebuilt. Removing 10 from 10,
  // 20, 30 leaves 20 at 0 and 30 at 1. A list given to SetEnumeration is left alone and may go on
  // naming the id.
  script.processIndex.clear();
  for (size_t i = 0; i < script.processes.size(); ++i) {
    script.processIndex.emplace(script.processes[i].id, i);
  }
}

// Writes only integers into an existing entry, so it needs no heap exemption. An unknown id is
// ignored.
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

long SystemDouble::EnumerationCalls() { return CallCount(Call::EnumProcesses); }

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

void SystemDouble::SetVersion(int major, int minor) {
  ScriptLock lock;
  // Packed as GetVersion returns it, major in the low byte and minor in the next: 6.1 becomes
  // 0x0106.
  script.version = static_cast<DWORD>(major & 0xFF) | static_cast<DWORD>(minor & 0xFF) << 8;
}

void SystemDouble::SetExportPresent(const char* name, bool present) {
  ScriptLock lock;
  auto update = [&](platform::SystemExport* exports, const platform::SystemExport* original,
                    size_t count) {
    for (size_t i = 0; i < count; ++i) {
      // Only the entry point is taken away; the name stays in the table. The match is
      // case-sensitive, and an unknown name changes nothing.
      if (std::strcmp(original[i].name, name) == 0) {
        exports[i].entryPoint = present ? original[i].entryPoint : nullptr;
      }
    }
  };
  update(ntdllExports, kOriginalNtdll, sizeof ntdllExports / sizeof ntdllExports[0]);
  update(kernel32Exports, kOriginalKernel32, 1);
}

void SystemDouble::SetProcessorCount(int processors) {
  ScriptLock lock;
  script.processorCount = processors;
}

void SystemDouble::QueueSample(const ProcessorRecord* records, int count, NTSTATUS status) {
  ScriptLock lock;
  // Taking samples frees no slots, so at most 64 can be queued between two Resets. A sample beyond
  // that, or one with too many records, is dropped.
  if (script.queued == kMaxQueuedSamples || count > kMaxProcessors) return;
  Sample& sample = script.samples[script.queued++];
  sample.status = status;
  sample.count = count;
  for (int i = 0; i < count; ++i) sample.records[i] = records[i];
}

void SystemDouble::QueueTotals(uint64_t total, uint64_t idle, NTSTATUS status) {
  ProcessorRecord record;
  // A total of 1000 with 600 idle gives idle 600, kernel 600 and user 400, so kernel plus user is
  // the total again. `total` must not be below `idle`, as the subtraction is unsigned.
  record.idle = idle;
  record.kernel = idle;
  record.user = total - idle;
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

// There is one rule per kind of call, so a new one replaces the old. An nth of 0 disarms it.
void SystemDouble::FailCall(Call call, int nth, bool fromThenOn) {
  ScriptLock lock;
  FaultRule& rule = script.faults[static_cast<int>(call)];
  rule.armedAt = script.calls[static_cast<int>(call)];
  rule.nth = nth;
  rule.fromThenOn = fromThenOn;
}

// Calling this again with the same seed restarts the same sequence of draws. The count of injected
// failures carries on.
void SystemDouble::FailAtRate(double rate, uint64_t seed) {
  ScriptLock lock;
  script.failureRate = rate;
  script.randomState = seed * 0x9E3779B97F4A7C15ull + 1;  // never 0
}

long SystemDouble::InjectedFailures() {
  ScriptLock lock;
  return script.injectedFailures;
}

long SystemDouble::CallCount(Call call) {
  ScriptLock lock;
  return script.calls[static_cast<int>(call)];
}

// Must run without the script lock, since the sampling thread needs it to get its answers during
// the cycle.
bool SystemDouble::RunCycles(int cycles) {
  constexpr DWORD kLimitMilliseconds = 10000;
  for (int i = 0; i < cycles; ++i) {
    if (!platform::WaitForTimedWait(platform::TimedWaitsEntered(), kLimitMilliseconds)) {
      return false;
    }
    // Read before the clock moves. Read afterwards, it could already include the thread's next
    // wait, and the wait for one more would run into the limit. With 7 waits entered, the cycle is
    // over once the 8th begins.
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

// Lets the rest of the emulation share the same counts, rules and random sequence. It takes the
// lock, so it must not be called with the lock held.
bool ShouldFail(Call call) {
  testing::ScriptLock lock;
  return testing::CountAndDecide(call);
}

bool EnvironmentVariable(const char16_t* name, size_t nameLength, char16_t* value,
                         size_t capacity, size_t* length) {
  testing::ScriptLock lock;
  for (const auto& [variable, text] : testing::script.environment) {
    if (!testing::EqualFolded(variable, std::u16string_view(name, nameLength))) continue;
    *length = text.size();
    if (value != nullptr) {
      // Copies what fits and adds no terminator, while `*length` is the full length: "abcdef" with
      // a capacity of 4 stores "abcd" and reports 6. A null `value` asks for the length alone.
      for (size_t i = 0; i < text.size() && i < capacity; ++i) value[i] = text[i];
    }
    return true;
  }
  return false;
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
  // The caller must set dwLength first, as on Windows; a call refused for this has still been
  // counted.
  if (buffer->dwLength != sizeof(MEMORYSTATUSEX)) return FALSE;
  buffer->ullTotalPhys = script.memoryTotal;
  buffer->ullAvailPhys = script.memoryAvailable;
  return TRUE;
}

using tavrel::testing::CountAndDecide;
using tavrel::testing::ScriptLock;
using tavrel::testing::script;
using tavrel::platform::Call;

HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
  {
    ScriptLock lock;
    if (CountAndDecide(Call::OpenProcess)) return nullptr;
    auto found = script.processIndex.find(processId);
    if (found == script.processIndex.end()) return nullptr;
    const DWORD grantable = script.processes[found->second].grantableAccess;
    // Any requested bit outside the grantable ones refuses the whole request. The rights asked for
    // then travel in the cookie, where ProcessOf checks them.
    if ((desiredAccess & ~grantable) != 0) return nullptr;
  }
  return tavrel::platform::CreateBackendHandle(tavrel::platform::ObjectKind::Process,
                                               tavrel::testing::ProcessCookie(processId,
                                                                              desiredAccess),
                                               tavrel::testing::CloseNothing);
}

DWORD GetModuleFileNameExW(HANDLE process, HMODULE, LPWSTR fileName, DWORD size) {
  ScriptLock lock;
  // The call is counted even when `size` is 0. That case must leave here, because `size - 1` below
  // would wrap to a huge length.
  if (CountAndDecide(Call::GetModuleFileNameExW) || size == 0) return 0;
  const tavrel::testing::ProcessScript* target =
      tavrel::testing::ProcessOf(process, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (target == nullptr || !target->hasModuleFileName) return 0;
  // Cut to the buffer, terminator included, as the system does.
  const size_t copied = std::min<size_t>(target->moduleFileName.size(), size - 1);
  std::memcpy(fileName, target->moduleFileName.c_str(), copied * sizeof(char16_t));
  fileName[copied] = 0;
  return static_cast<DWORD>(copied);
}

DWORD GetVersion() {
  ScriptLock lock;
  return script.version;
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  {
    ScriptLock lock;
    if (CountAndDecide(Call::CreateFileW)) return INVALID_HANDLE_VALUE;
  }
  HANDLE file = tavrel::testing::OpenFile(fileName, false);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so OpenFile's null is
  // translated.
  return file == nullptr ? INVALID_HANDLE_VALUE : file;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  ScriptLock lock;
  if (CountAndDecide(Call::GetFileInformationByHandle)) return FALSE;
  const auto index = reinterpret_cast<uintptr_t>(
      tavrel::platform::BackendObject(file, tavrel::platform::ObjectKind::File));
  // The cookie is the position plus one, so 0 means no file; the upper check catches a handle kept
  // from before a Reset that emptied the list.
  if (index == 0 || index > script.files.size()) return FALSE;
  const tavrel::testing::FileScript& found = script.files[index - 1];
  std::memset(information, 0, sizeof *information);
  information->dwVolumeSerialNumber = found.volumeSerial;
  information->nFileIndexHigh = found.indexHigh;
  information->nFileIndexLow = found.indexLow;
  information->nNumberOfLinks = 1;
  return TRUE;
}

DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer) {
  ScriptLock lock;
  if (CountAndDecide(Call::GetLogicalDriveStringsW)) return 0;
  // Each drive takes four units, such as "C:\" and its NUL, and one more NUL closes the list. Two
  // drives need a buffer of 9 and return 8; with room for only 8 the answer is 9.
  const DWORD needed = static_cast<DWORD>(script.drives.size() * 4);
  if (needed + 1 > bufferLength) return needed + 1;
  DWORD at = 0;
  for (const auto& drive : script.drives) {
    buffer[at++] = drive.letter;
    buffer[at++] = u':';
    buffer[at++] = u'\\';
    buffer[at++] = 0;
  }
  buffer[at] = 0;
  return needed;
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max) {
  ScriptLock lock;
  if (CountAndDecide(Call::QueryDosDeviceW)) return 0;
  for (const auto& drive : script.drives) {
    // Matches only a letter and a colon, with no trailing backslash, and the letter's case counts.
    // The tests stop at the first mismatch, so a shorter name is not read past its end.
    if (deviceName[0] != drive.letter || deviceName[1] != u':' || deviceName[2] != 0) continue;
    // The text needs room for two NULs, its own and the list's. A device of 23 characters needs
    // and returns 25; with a `max` of 24 the query fails.
    if (drive.queryFails || drive.device.size() + 2 > max) return 0;
    std::memcpy(targetPath, drive.device.c_str(), (drive.device.size() + 1) * sizeof(char16_t));
    targetPath[drive.device.size() + 1] = 0;  // the list's closing NUL
    return static_cast<DWORD>(drive.device.size() + 2);
  }
  return 0;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  ScriptLock lock;
  if (CountAndDecide(Call::GetWindowsDirectoryW)) return 0;
  return tavrel::testing::CopyDirectory(script.windowsDirectory, buffer, size);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  ScriptLock lock;
  if (CountAndDecide(Call::GetSystemDirectoryW)) return 0;
  return tavrel::testing::CopyDirectory(script.systemDirectory, buffer, size);
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
  ScriptLock lock;
  if (CountAndDecide(Call::GetLongPathNameW)) return 0;
  const std::u16string_view path(shortPath);
  std::u16string_view result = path;
  for (const auto& [from, to] : script.longPaths) {
    // Compared with the original path, so entries do not chain, and without a break, so the last
    // matching entry wins. With no match the path itself is the answer.
    if (tavrel::testing::EqualFolded(from, path)) result = to;
  }
  if (result.size() + 1 > bufferLength) return static_cast<DWORD>(result.size() + 1);
  // Source and target may be one buffer; copy through a stack buffer.
  char16_t copy[1024];
  if (result.size() >= 1024) return 0;
  std::memcpy(copy, result.data(), result.size() * sizeof(char16_t));
  std::memcpy(longPath, copy, result.size() * sizeof(char16_t));
  longPath[result.size()] = 0;
  return static_cast<DWORD>(result.size());
}

BOOL EnumProcesses(DWORD* processIds, DWORD size, DWORD* bytesReturned) {
  ScriptLock lock;
  if (CountAndDecide(Call::EnumProcesses)) return FALSE;
  // Only whole ids are stored: a size of 10 bytes has room for two. A list that is cut short still
  // succeeds, so a caller sees from a completely filled buffer that there may be more.
  const size_t room = size / sizeof(DWORD);
  size_t stored = 0;
  if (!script.enumeration.empty()) {
    for (; stored < room && stored < script.enumeration.size(); ++stored) {
      processIds[stored] = script.enumeration[stored];
    }
  } else {
    for (; stored < room && stored < script.processes.size(); ++stored) {
      processIds[stored] = script.processes[stored].id;
    }
  }
  *bytesReturned = static_cast<DWORD>(stored * sizeof(DWORD));
  return TRUE;
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime,
                     FILETIME* kernelTime, FILETIME* userTime) {
  ScriptLock lock;
  if (CountAndDecide(Call::GetProcessTimes)) return FALSE;
  const tavrel::testing::ProcessScript* target =
      tavrel::testing::ProcessOf(process, 0);
  if (target == nullptr || target->timesFail) return FALSE;
  // A FILETIME holds the 64-bit value in two halves: 0x100000002 is stored as low 2 and high 1.
  auto put = [](FILETIME* time, uint64_t value) {
    time->dwLowDateTime = static_cast<DWORD>(value);
    time->dwHighDateTime = static_cast<DWORD>(value >> 32);
  };
  put(creationTime, target->creationTime);
  put(exitTime, 0);
  put(kernelTime, target->kernelTime);
  put(userTime, target->userTime);
  return TRUE;
}
