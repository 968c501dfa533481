// The sorted snapshot of the process table that GetProcessUsage hands the
// host. Portable.
//
// The caller holds the monitor's lock for the copy alone: everything that
// allocates, faults pages in or sorts happens before or after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/tavrel.h"
#include "process/process_table.h"

namespace tavrel {

class ProcessSnapshot {
 public:
  ProcessSnapshot() = default;
  ~ProcessSnapshot();  // frees what was not handed out
  ProcessSnapshot(const ProcessSnapshot&) = delete;
  ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

  // Before the lock: the host's array, exactly `count` records, and the sort
  // keys, with every page of the array touched. False without memory.
  bool Prepare(size_t count);

  // Under the lock: copies the table into the array. False, copying
  // nothing, when the table no longer holds the prepared number of records:
  // prepare again at the new count.
  bool Copy(const ProcessTable& table) const { return table.CopyRecords(records(), count_); }

  // After the lock: the array, sorted by usage (as unsigned) from the
  // highest down, ties in table order, handed to the host. 1 with both
  // outputs written; 0, with neither, for an empty table.
  int32_t HandOut(ProcessUsageRecord** outArray, int32_t* outCount);

 private:
  ProcessUsageRecord* records() const { return static_cast<ProcessUsageRecord*>(array_); }

  void* array_ = nullptr;  // from the global operator new: the host frees it
  uint64_t* keys_ = nullptr;
  size_t count_ = 0;
};

}  // namespace tavrel
