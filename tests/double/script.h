// The test double's script: what the system answers, shared by the double's
// files and guarded by one lock. The sampling thread reads it while the test
// thread writes it. Nothing here allocates under the lock but what the
// double's setters exempt, so that the module's heap accounting and
// allocation failures see only the module.
#pragma once

#include <pthread.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/double/system_double.h"

namespace tavrel::testing {

struct Sample {
  NTSTATUS status = STATUS_SUCCESS;
  int count = 0;
  ProcessorRecord records[SystemDouble::kMaxProcessors];
};

constexpr int kMaxLoggedQueries = 256;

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

  std::vector<ProcessScript> processes;
  std::unordered_map<DWORD, size_t> processIndex;
  std::vector<DWORD> enumeration;
  std::vector<FileScript> files;
  struct Drive {
    char16_t letter;
    std::u16string device;
    bool queryFails;
  };
  std::vector<Drive> drives;
  std::u16string driveList;  // raw answer; empty: the drives
  std::u16string windowsDirectory, systemDirectory;
  std::vector<std::pair<std::u16string, std::u16string>> environment;
  std::vector<std::pair<std::u16string, std::u16string>> longPaths;
  DWORD version = 0;
  // The performance counter, in microseconds, and how far each module file
  // name lookup moves it.
  uint64_t counter = 0;
  uint64_t lookupMicroseconds = 0;
  long imageFileReads = 0;
  uint64_t secretsDrawn = 0;  // DrawSecret's: a new secret each time
};
extern Script script;

extern pthread_mutex_t scriptMutex;
class ScriptLock {
 public:
  ScriptLock() { pthread_mutex_lock(&scriptMutex); }
  ~ScriptLock() { pthread_mutex_unlock(&scriptMutex); }
  ScriptLock(const ScriptLock&) = delete;
  ScriptLock& operator=(const ScriptLock&) = delete;
};

// faults.cpp. Caller holds the script lock. No fault armed, no call counted.
void ResetFaults();

// win32_double.cpp. Caller holds the script lock. Every export present again.
void RestoreExports();
// win32_double.cpp. Caller holds the script lock.
void SetExportPresentLocked(const char* name, bool present);
// win32_double.cpp. The calling thread's last error from now on.
void LeaveLastError(DWORD error);

}  // namespace tavrel::testing
