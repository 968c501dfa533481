// The test double's machine of processors: the Windows version RtlGetVersion
// reports, processor groups, a 32-bit process's view of them, and the
// processor classes 8 (performance) and 42 (idle) as each Windows answers
// them. While a machine is in use it answers the processor queries, both
// entry points, GetSystemInfo, GetNativeSystemInfo and the group functions;
// otherwise they answer as the rest of the double scripts them (one group,
// Windows 10 19045).
//
// What each answer models (the published sources of each are listed in
// docs/processor-double-sources.md):
// - Class 8 answers the calling thread's group only; NtQuerySystemInformationEx
//   with a 16-bit group number answers that group: 64 or 8 records on a
//   72-processor machine, by the thread's group.
// - A buffer too short for the group's records: STATUS_INFO_LENGTH_MISMATCH,
//   nothing written, and the size that would have sufficed in the return
//   length when one is asked for. A machine may answer STATUS_BUFFER_TOO_SMALL
//   instead, the other status the system gives a short buffer.
// - Builds 22621 up to 26100 report a far too large IdleTime in class 8,
//   kernel and user times still right; class 42 reports the right idle time
//   (about 2 % shown for a load of about 30 %). Modelled as nine tenths of the
//   busy time counted as idle as well.
// - On those builds class 8's kernel and user times grow in whole timer ticks
//   of 15.625 ms while class 42's idle time is exact, so over one interval a
//   processor's idle growth can pass its kernel growth. Modelled as each time
//   cut down to a whole tick.
// - A system without class 42 answers it with STATUS_INVALID_INFO_CLASS, as
//   Wine does; any status can be scripted, and a passing failure of one query.
// - A 32-bit process on 64-bit Windows is told at most 32 processors by
//   GetSystemInfo, every processor of the group by GetNativeSystemInfo.
// - GetActiveProcessorGroupCount and GetActiveProcessorCount, with
//   ALL_PROCESSOR_GROUPS (0xFFFF) the total.
// - A processor added while the system runs (hot-add) joins its group's
//   records from then on.
//
// Counters move with the sampling thread's timed waits: every processor
// adds one second (10^7 units) per wait, and the cycle's own time on a
// machine that gives it one, split into idle and busy by its load, so all
// queries of one cycle see one moment.
#pragma once

#include <cstdint>
#include <vector>

#include "win32/win32.h"

namespace tavrel::testing {

struct ProcessorMachine {
  DWORD major = 10, minor = 0, build = 19045;  // as RtlGetVersion reports them
  std::vector<int> groups{4};                  // active processors of each group
  int threadGroup = 0;  // the group of the calling thread, so of the plain query
  bool wow64 = false;   // a 32-bit process: GetSystemInfo tells at most 32
  bool queryExPresent = true;  // ntdll exports NtQuerySystemInformationEx
  bool groupFunctionsPresent = true;  // kernel32 exports the two group functions
  NTSTATUS idleInformationStatus = STATUS_SUCCESS;  // what class 42 answers
  // What a buffer too short for the group's records is answered with.
  NTSTATUS shortBufferStatus = STATUS_INFO_LENGTH_MISMATCH;
  // Each cycle's own time beyond its wait, so that the samples fall at
  // moments that move between the timer's ticks; 0: every sample on a tick.
  int cycleMicroseconds = 0;
  // Load of each processor in per mille, in group order; missing ones idle.
  std::vector<int> loadPerMille;
};

class ProcessorDouble {
 public:
  // The machine answers from now on; every processor's counters start now.
  static void Use(const ProcessorMachine& machine);
  // One more processor in `group`, at `loadPerMille`, its counters from now.
  static void AddProcessor(int group, int loadPerMille);
  // The next class-42 query answers `status`; the later ones answer as the
  // machine was set up.
  static void FailIdleInformationOnce(NTSTATUS status);
  // Queries of a class, through either entry point, since Use.
  static int Queries(ULONG informationClass);
  // Back to no machine: the rest of the double answers.
  static void Reset();

  // ---- The double's side ----
  static bool Active();
  // A processor query; `group` -1 for the plain entry point.
  static NTSTATUS Answer(ULONG informationClass, int group, void* information, ULONG length,
                         ULONG* returnLength);
  // GetSystemInfo's processor count under the machine, or -1 with none.
  static int SystemInfoProcessors();
};

}  // namespace tavrel::testing
