// The scriptable platform of the unit tests: the backend that stands in for
// the system behind the kernel emulation. A test scripts what the system
// answers, injects failures into any call on its Nth use, counts what the
// module holds, and runs sampling cycles one at a time on a virtual clock.
// Each job has a file of its own:
//   script.cpp        what the system answers, and Reset
//   faults.cpp        which calls fail: the Nth, from then on, at a seeded rate
//   cycles.cpp        RunCycles
//   win32_double.cpp  the answers of the platform calls, from the script, and
//                     which entry points the system's libraries export
//   heap_double.cpp   the heap (heap_double.h)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/backend_posix.h"
#include "win32/process_image.h"
#include "win32/win32.h"

namespace tavrel::testing {

using platform::Call;

// One processor's record of the processor query, in 100-ns units. Kernel
// time includes idle time, as on Windows.
struct ProcessorRecord {
  uint64_t idle = 0, kernel = 0, user = 0;
};

// What one processor query was asked.
struct ProcessorQuery {
  ULONG informationClass = 0;
  ULONG length = 0;
  bool zeroFilled = false;          // the buffer held only zeros on entry
  bool returnLengthGiven = false;
};

// One process as the system shows it to the module.
struct ProcessScript {
  DWORD id = 0;
  // The access rights OpenProcess grants; asking for any other fails.
  DWORD grantableAccess =
      PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_QUERY_LIMITED_INFORMATION;
  bool hasModuleFileName = false;  // GetModuleFileNameExW fails without one
  std::u16string moduleFileName;
  bool hasFullImageName = false;   // QueryFullProcessImageNameW fails without one
  std::u16string fullImageName;
  BOOL fullImageResult = TRUE;     // what QueryFullProcessImageNameW returns then
  NTSTATUS nativeStatus = STATUS_SUCCESS;  // of the native image-name query
  std::u16string nativeImageName;  // empty: a counted string with no buffer
  // What GetProcessTimes reports, in 100-ns units, unless it fails.
  bool timesFail = false;
  uint64_t creationTime = 1;
  uint64_t kernelTime = 0;
  uint64_t userTime = 0;
  // What ProcessImageStamp reports: another value once the process runs
  // another program (as after exec on Linux); 0 never compares.
  uint64_t imageStamp = 0;
  // The file ProcessImageFile reports (unknown while imageFile.known is
  // false), each time read (ImageFileReads counts it), or with
  // imageFileWithTimes carried by the reading of the times: reported
  // without a read, by ProcessImageFileAtHand too.
  platform::ImageFile imageFile;
  bool imageFileWithTimes = false;
};

// A file as CreateFileW (a Win32 path) or ZwCreateFile (a native path) finds
// it, with the identity GetFileInformationByHandle reports.
struct FileScript {
  std::u16string path;
  bool native = false;
  DWORD volumeSerial = 0, indexHigh = 0, indexLow = 0;
};

class SystemDouble {
 public:
  static constexpr int kMaxProcessors = 64;
  static constexpr int kMaxQueuedSamples = 64;

  // ---- The script (script.cpp) ----

  // A quiet machine: 4 processors, 8 GiB of which 4 GiB available, no
  // processor samples, no faults, kernel totals reset, virtual time on.
  static void Reset();

  static void SetProcessorCount(int processors);

  // Appends one answer of the processor query. Each query takes the next
  // answer; once the queue is empty the last answer is repeated (a machine
  // whose counters stand still). With no answer ever queued the query fails.
  // A status below 0 fails that query; `records` may be fewer than the
  // processors, leaving the rest unfilled.
  static void QueueSample(const ProcessorRecord* records, int count,
                          NTSTATUS status = STATUS_SUCCESS);
  // An answer with one processor record holding the given sums: busy time
  // is total - idle.
  static void QueueTotals(uint64_t total, uint64_t idle, NTSTATUS status = STATUS_SUCCESS);
  // Once the queue is empty, every query answers the last answer plus these
  // deltas, on one processor: a machine that keeps running.
  static void AdvanceEachQuery(uint64_t totalDelta, uint64_t idleDelta);
  static int SamplesLeft();

  static void SetMemory(uint64_t totalBytes, uint64_t availableBytes);

  // Processes, files, drives, directories, the environment, long names.
  // Adds a process, or replaces the one with the same id (a new process
  // given the old one's id).
  static void AddProcess(const ProcessScript& process);
  static void RemoveProcess(DWORD id);
  static void SetProcessTimes(DWORD id, uint64_t kernelTime, uint64_t userTime);
  // EnumProcesses lists these ids, in this order, instead of the processes
  // added; an empty list goes back to listing the processes.
  static void SetEnumeration(const std::vector<DWORD>& ids);
  static long EnumerationCalls();
  static void AddFile(const FileScript& file);
  // A drive letter and the device it stands for; `queryFails` makes
  // QueryDosDeviceW fail for it. Drives are listed in the order added.
  static void AddDrive(char16_t letter, const std::u16string& device, bool queryFails = false);
  // GetLogicalDriveStringsW answers exactly these units (cut to the buffer)
  // instead of the drives added, however ill-formed; empty goes back to them.
  static void SetDriveList(const std::u16string& units);
  static void SetWindowsDirectory(const std::u16string& windows, const std::u16string& system);
  static void SetEnvironmentVariable(const std::u16string& name, const std::u16string& value);
  // GetLongPathNameW gives `longPath` for `path`; other paths stay as they are.
  static void SetLongPath(const std::u16string& path, const std::u16string& longPath);
  static void SetVersion(int major, int minor);
  // How far each GetModuleFileNameExW moves the performance counter, which
  // otherwise stands still: what a path lookup costs (0 after Reset).
  static void SetLookupMicroseconds(uint64_t microseconds);
  // How many times ProcessImageFile read a process's file since Reset.
  static long ImageFileReads();
  // Whether a system library exports a name (all do after Reset).
  static void SetExportPresent(const char* name, bool present);

  // Processor queries made since Reset, oldest first (the first 256 kept).
  static int ProcessorQueryCount();
  static ProcessorQuery ProcessorQueryAt(int index);

  // ---- Faults (faults.cpp) ----

  // The nth call of `call` from now fails (1 = the next one); with
  // `fromThenOn` every later call fails as well. The failure leaves `error`
  // as the thread's last error; a failure at a rate leaves a want of memory.
  static void FailCall(Call call, int nth = 1, bool fromThenOn = false,
                       DWORD error = ERROR_NOT_ENOUGH_MEMORY);
  static long CallCount(Call call);
  // Every call of every kind fails with probability `rate`, drawn from a
  // generator seeded with `seed`: the same seed fails the same calls. Rate 0
  // ends it.
  static void FailAtRate(double rate, uint64_t seed);
  static long InjectedFailures();

  // ---- Cycles (cycles.cpp) ----

  // Runs exactly `cycles` sampling cycles: waits until the sampling thread is
  // in its timed wait, moves the virtual clock by one period, and waits until
  // the thread has finished the cycle and is waiting again. False when no
  // sampling thread runs or a cycle did not complete within ten seconds.
  static bool RunCycles(int cycles = 1);
};

}  // namespace tavrel::testing

namespace tavrel::EntryPoints {

// Empties the module's cache of entry points, as it is when the module is
// loaded (script.cpp): Reset starts each test from a freshly loaded module.
void ForgetCachedEntryPoints();

}  // namespace tavrel::EntryPoints
