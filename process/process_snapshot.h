// The snapshot of the process table that GetProcessUsage hands the host,
// highest usage first. Portable.
//
// The order is the table's, made by the sampling thread for each cycle it
// applies; a snapshot copies the records in it and sorts nothing. The caller
// holds the monitor's lock, shared with other readers, for the copy alone:
// everything that allocates or faults pages in happens before it.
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

  // Before the lock: the host's array, exactly `count` records, with every
  // page of it touched. False without memory.
  bool Prepare(size_t count);

  // Under the lock: copies the table into the array, in the table's order.
  // False, copying nothing, when the table no longer holds the prepared
  // number of records: prepare again at the new count.
  bool Copy(const ProcessTable& table) const { return table.CopyRecords(records(), count_); }

  // After the lock: hands the array to the host. True with both outputs
  // written; false, with neither, for an empty table.
  bool HandOut(ProcessUsageRecord** outArray, int32_t* outCount);

 private:
  ProcessUsageRecord* records() const { return static_cast<ProcessUsageRecord*>(array_); }

  void* array_ = nullptr;  // from the global operator new: the host frees it
  size_t count_ = 0;
};

}  // namespace tavrel
