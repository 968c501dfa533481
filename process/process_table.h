// The monitor's table of processes, in the order they were first seen, at
// most one record per process id, with an index so that finding an id costs
// the same at 10 and at 10,000 processes. Portable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "include/tavrel.h"

namespace tavrel {

// A record of the table, and what the table keeps beside it: the process's
// creation time, which tells a process from a later one given the same id.
struct ProcessEntry {
  ProcessUsageRecord record;
  uint64_t creationTime = 0;
  bool creationTimeKnown = false;
  ProcessEntry* previous = nullptr;
  ProcessEntry* next = nullptr;
};

class ProcessTable {
 public:
  ProcessTable() = default;
  ~ProcessTable();
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  size_t count() const { return count_; }
  // The number of records, readable without the monitor's lock: it may be
  // behind by a cycle, so it serves as a size hint only.
  size_t CountHint() const { return countHint_.load(std::memory_order_relaxed); }

  ProcessEntry* front() const { return front_; }
  ProcessEntry* Find(uint32_t processId) const;
  // Appends a copy of `record` at the end. False, with the table unchanged,
  // when memory for it cannot be had.
  bool Append(const ProcessUsageRecord& record);
  // Removes `entry` and returns the one that followed it.
  ProcessEntry* Remove(ProcessEntry* entry);

 private:
  // Open addressing, linear probing; a slot is empty, a tombstone, or an
  // entry. Grown (and cleared of tombstones) at half load.
  bool Reserve(size_t entries);
  void Insert(ProcessEntry* entry);
  size_t SlotOf(uint32_t processId) const;

  ProcessEntry* front_ = nullptr;
  ProcessEntry* back_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> countHint_{0};
  ProcessEntry** slots_ = nullptr;
  size_t slotCount_ = 0;  // a power of two, or 0
  size_t usedSlots_ = 0;  // entries and tombstones
};

}  // namespace tavrel
