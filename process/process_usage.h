// Keeping the process table up to date, once per computing cycle of the
// sampling thread, and handing out sorted snapshots of it. Portable.
#pragma once

#include <cstdint>

#include "process/process_table.h"
#include "platform/win32.h"

namespace tavrel {

// Working storage for the process enumeration, kept between cycles. The first
// attempt always uses 1024 ids on the stack; a machine with more processes
// has the enumeration repeated here, with room that grows until it is
// enough, and is kept for the next cycles.
class ProcessIdBuffer {
 public:
  static constexpr DWORD kFirstAttemptIds = 1024;

  ProcessIdBuffer() = default;
  ~ProcessIdBuffer();
  ProcessIdBuffer(const ProcessIdBuffer&) = delete;
  ProcessIdBuffer& operator=(const ProcessIdBuffer&) = delete;

  // Enumerates every process into storage of its own or into `firstAttempt`.
  // Returns the ids and their number; null when the enumeration failed.
  const DWORD* Enumerate(DWORD (&firstAttempt)[kFirstAttemptIds], DWORD* count);

 private:
  DWORD* ids_ = nullptr;
  DWORD capacity_ = 0;
};

// Appends a record, with its path, for every enumerated process the table
// does not hold yet, in the order the system enumerates them. Stops adding
// for this cycle when memory for an entry cannot be had.
void RefreshProcessTable(ProcessTable& table, ProcessIdBuffer& ids);

// Recomputes every record's usage from the growth of its process's kernel
// and user time against `totalDelta`, the growth of all processors' time;
// removes the records of processes that can no longer be opened, or whose id
// now belongs to a process created at another time.
void UpdateProcessUsage(ProcessTable& table, int64_t totalDelta);

// The table as a new array for the host, sorted by usage (as unsigned) from
// the highest down, ties in table order. The lock is held only to copy the
// table. 1 with both outputs written; 0, with neither, for a null output, an
// empty table or want of memory.
int32_t SnapshotProcessUsage(CRITICAL_SECTION* lock, const ProcessTable& table,
                             ProcessUsageRecord** outArray, int32_t* outCount);

}  // namespace tavrel
