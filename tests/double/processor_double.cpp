/*
 * Simulates a machine's processors and answers version, processor-count and processor-time queries
 * from one record guarded by a mutex. Use fills the record, and the answering functions read it,
 * possibly on another thread. No counters are stored: Answer works them out from the timed waits
 * entered since each processor came online, so they stand still between waits. Functions that take
 * the lock must not be called while it is held, because the mutex is not recursive.
 */
#include "tests/double/processor_double.h"

#include <pthread.h>

#include <cstring>

#include "platform/backend_posix.h"
#include "tests/double/kernel_instruments.h"
#include "tests/double/system_double.h"

namespace tavrel::testing {
namespace {

constexpr int kMaxProcessors = 256;
constexpr int kMaxGroups = 8;
constexpr uint64_t kSecond = 10000000;  // 100-ns units
constexpr uint64_t kTick = 156250;      // 15.625 ms
constexpr WORD kAllProcessorGroups = 0xFFFF;
constexpr ULONG kIdleInformation = 42;
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);

struct Processor {
  int group = 0;
  int loadPerMille = 0;
  uint64_t onlineAt = 0;  // timed waits entered when it came online
};

// Written by the test thread, read by the sampling thread. Nothing here
// allocates, so that the module's heap accounting sees only the module.
pthread_mutex_t machineMutex = PTHREAD_MUTEX_INITIALIZER;

// Assigning a fresh Machine is how Use and Reset clear everything, the query counts included, so
// each default here is also the state with no machine in use.
struct Machine {
  bool active = false;
  DWORD major = 10, minor = 0, build = 19045;
  int threadGroup = 0;
  bool wow64 = false;
  NTSTATUS idleInformationStatus = STATUS_SUCCESS;
  NTSTATUS shortBufferStatus = STATUS_INFO_LENGTH_MISMATCH;
  // STATUS_SUCCESS means that no single failure is pending.
  NTSTATUS idleInformationOnce = STATUS_SUCCESS;
  uint64_t period = kSecond;  // of the counters, per timed wait
  int groupCount = 1;
  Processor processors[kMaxProcessors];
  int processorCount = 0;
  int queries8 = 0;
  int queries42 = 0;
};
Machine machine;

class MachineLock {
 public:
  MachineLock() { pthread_mutex_lock(&machineMutex); }
  ~MachineLock() { pthread_mutex_unlock(&machineMutex); }
};

// Caller holds the lock.
int GroupSize(int group) {
  int size = 0;
  // The comparison adds 1 for a match and 0 otherwise, so a group without processors has size 0.
  for (int i = 0; i < machine.processorCount; ++i) size += machine.processors[i].group == group;
  return size;
}

// Wrong idle time and tick-grained kernel and user times in class 8.
bool IdleRecordsBuild() {
  return machine.major == 10 && machine.build >= 22621 && machine.build < 26100;
}

}  // namespace

void ProcessorDouble::Use(const ProcessorMachine& setup) {
  {
    MachineLock lock;
    machine = Machine();
    machine.active = true;
    machine.major = setup.major;
    machine.minor = setup.minor;
    machine.build = setup.build;
    machine.threadGroup = setup.threadGroup;
    machine.wow64 = setup.wow64;
    machine.idleInformationStatus = setup.idleInformationStatus;
    machine.shortBufferStatus = setup.shortBufferStatus;
    // A microsecond is ten 100-ns units: 300 microseconds make a period of 10,003,000. Without
    // them the period is 10,000,000, exactly 64 ticks.
    machine.period = kSecond + static_cast<uint64_t>(setup.cycleMicroseconds) * 10;
    machine.groupCount = static_cast<int>(setup.groups.size());
    const uint64_t now = platform::TimedWaitsEntered();
    // Runs on across the groups: with groups {2, 2} and loads {100, 200, 300}, group 1's first
    // processor gets 300 and its second idles.
    size_t index = 0;
    for (int group = 0; group < machine.groupCount && group < kMaxGroups; ++group) {
      for (int i = 0; i < setup.groups[group] && machine.processorCount < kMaxProcessors; ++i) {
        Processor& processor = machine.processors[machine.processorCount++];
        processor.group = group;
        processor.loadPerMille = index < setup.loadPerMille.size() ? setup.loadPerMille[index] : 0;
        processor.onlineAt = now;
        ++index;
      }
    }
  }
  // The inner block has released the machine's lock by now, so the script's lock, which
  // SetExportPresent takes, is never nested inside it.
  SystemDouble::SetExportPresent("NtQuerySystemInformationEx", setup.queryExPresent);
  SystemDouble::SetExportPresent("GetActiveProcessorGroupCount", setup.groupFunctionsPresent);
  SystemDouble::SetExportPresent("GetActiveProcessorCount", setup.groupFunctionsPresent);
}

// A full table ignores the call. The new processor goes at the end whatever its group, so groups
// can be interleaved in the array; Answer and GroupSize therefore go by the group field, not by
// position.
void ProcessorDouble::AddProcessor(int group, int loadPerMille) {
  MachineLock lock;
  if (machine.processorCount == kMaxProcessors) return;
  Processor& processor = machine.processors[machine.processorCount++];
  processor.group = group;
  processor.loadPerMille = loadPerMille;
  processor.onlineAt = platform::TimedWaitsEntered();
  if (group >= machine.groupCount) machine.groupCount = group + 1;
}

// Only a negative status makes the query fail. Any class-42 query that reaches Answer uses it up,
// even one that would have failed anyway.
void ProcessorDouble::FailIdleInformationOnce(NTSTATUS status) {
  MachineLock lock;
  machine.idleInformationOnce = status;
}

int ProcessorDouble::Queries(ULONG informationClass) {
  MachineLock lock;
  return informationClass == kIdleInformation ? machine.queries42
                                              : informationClass == 8 ? machine.queries8 : 0;
}

void ProcessorDouble::Reset() {
  MachineLock lock;
  machine = Machine();
}

bool ProcessorDouble::Active() {
  MachineLock lock;
  return machine.active;
}

// The checks run in a fixed order: class, scripted failures, group, buffer length. A query is
// counted before the last three, so Queries includes those that fail there.
NTSTATUS ProcessorDouble::Answer(ULONG informationClass, int group, void* information,
                                 ULONG length, ULONG* returnLength) {
  MachineLock lock;
  if (informationClass != SystemProcessorPerformanceInformation &&
      informationClass != kIdleInformation) {
    return STATUS_INVALID_INFO_CLASS;
  }
  if (informationClass == kIdleInformation) {
    ++machine.queries42;
    const NTSTATUS once = machine.idleInformationOnce;
    machine.idleInformationOnce = STATUS_SUCCESS;
    if (once < 0) return once;
    if (machine.idleInformationStatus < 0) return machine.idleInformationStatus;
  } else {
    ++machine.queries8;
  }
  // A negative group stands for the calling thread's own group.
  if (group < 0) group = machine.threadGroup;
  if (group >= machine.groupCount) return kStatusInvalidParameter;
  const ULONG needed = static_cast<ULONG>(GroupSize(group)) * 48;
  // Set before the length check, so that a caller can ask with a short buffer, learn the size and
  // try again. Four processors need 192 bytes.
  if (returnLength != nullptr) *returnLength = needed;
  if (length < needed) return machine.shortBufferStatus;
  const uint64_t now = platform::TimedWaitsEntered();
  // Counts only the group's own processors, so their records are packed from the start of the
  // buffer although i skips over other groups.
  int record = 0;
  for (int i = 0; i < machine.processorCount; ++i) {
    const Processor& processor = machine.processors[i];
    if (processor.group != group) continue;
    // After one wait at 300 per mille with the plain period, elapsed is 10,000,000, busy 3,000,000
    // and idle 7,000,000.
    const uint64_t elapsed = (now - processor.onlineAt) * machine.period;
    const uint64_t busy = elapsed * static_cast<uint64_t>(processor.loadPerMille) / 1000;
    const uint64_t idle = elapsed - busy;
    if (informationClass == kIdleInformation) {
      auto* records = static_cast<unsigned char*>(information) + record * 48;
      std::memset(records, 0, 48);
      std::memcpy(records, &idle, sizeof idle);
    } else {
      auto* records = static_cast<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION*>(information);
      const bool idleRecordsBuild = IdleRecordsBuild();
      // Kernel time includes idle time, as Windows reports it, so kernel plus user equals elapsed.
      // User takes what the halving leaves, so an odd busy time loses nothing.
      uint64_t kernel = idle + busy / 2;
      uint64_t user = busy - busy / 2;
      if (idleRecordsBuild) {
        // Continuing that example, kernel falls from 8,500,000 to 8,437,500 (54 ticks) and user
        // from 1,500,000 to 1,406,250 (9 ticks). The totals are cut, not each step, so the error
        // never builds up.
        kernel -= kernel % kTick;
        user -= user % kTick;
      }
      // In the same example idle becomes 7,000,000 + 2,700,000 = 9,700,000, which is more than the
      // kernel time reported beside it.
      const uint64_t reportedIdle = idleRecordsBuild ? idle + busy / 10 * 9 : idle;
      records[record].IdleTime.QuadPart = static_cast<LONGLONG>(reportedIdle);
      records[record].KernelTime.QuadPart = static_cast<LONGLONG>(kernel);
      records[record].UserTime.QuadPart = static_cast<LONGLONG>(user);
    }
    ++record;
  }
  return STATUS_SUCCESS;
}

// With wow64 set, a group of 64 gives 32 and a group of 20 stays 20.
int ProcessorDouble::SystemInfoProcessors() {
  MachineLock lock;
  if (!machine.active) return -1;
  const int inGroup = GroupSize(machine.threadGroup);
  return machine.wow64 && inGroup > 32 ? 32 : inGroup;
}

}  // namespace tavrel::testing

// The answers of the processor query's entry points (backend_posix.h).
namespace tavrel::platform {

using namespace testing;

NTSTATUS AnswerNtQuerySystemInformationEx(ULONG informationClass, PVOID input, ULONG inputLength,
                                          PVOID information, ULONG length, PULONG returnLength) {
  if (!ProcessorDouble::Active()) return STATUS_NOT_IMPLEMENTED;
  if (input == nullptr || inputLength != sizeof(WORD)) return kStatusInvalidParameter;
  // The group stays a 16-bit value until it widens to int, so 0xFFFF arrives as 65535 and is
  // refused as out of range; it cannot turn into the -1 of the plain query.
  WORD group = 0;
  std::memcpy(&group, input, sizeof group);
  return ProcessorDouble::Answer(informationClass, group, information, length, returnLength);
}

// Needs no check for an active machine: the defaults of a cleared one already give 10.0.19045.
NTSTATUS AnswerRtlGetVersion(RTL_OSVERSIONINFOW* version) {
  MachineLock lock;
  version->dwMajorVersion = machine.major;
  version->dwMinorVersion = machine.minor;
  version->dwBuildNumber = machine.build;
  version->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
  return STATUS_SUCCESS;
}

WORD AnswerGetActiveProcessorGroupCount() {
  MachineLock lock;
  return static_cast<WORD>(machine.active ? machine.groupCount : 1);
}

DWORD AnswerGetActiveProcessorCount(WORD group) {
  {
    MachineLock lock;
    if (machine.active) {
      // Must come before the range check, which would take 0xFFFF for an unknown group and answer
      // 0.
      if (group == kAllProcessorGroups) return static_cast<DWORD>(machine.processorCount);
      return group < machine.groupCount ? static_cast<DWORD>(GroupSize(group)) : 0;
    }
  }
  // Without a machine there is just group 0, so its count and the total are the same. The lock is
  // released before GetSystemInfo, whose count under a machine comes from SystemInfoProcessors,
  // which locks the same mutex.
  if (group != 0 && group != kAllProcessorGroups) return 0;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

}  // namespace tavrel::platform

// Every processor of the calling thread's group, whatever the bitness.
void GetNativeSystemInfo(SYSTEM_INFO* systemInfo) {
  // Called before locking for the same reason. The count is then overwritten with the whole
  // group's, which undoes the limit of 32.
  GetSystemInfo(systemInfo);
  tavrel::testing::MachineLock lock;
  if (tavrel::testing::machine.active) {
    systemInfo->dwNumberOfProcessors =
        static_cast<DWORD>(tavrel::testing::GroupSize(tavrel::testing::machine.threadGroup));
  }
}
