// The monitor's table of processes, in the order they were first seen, at
// most one record per process id, with an index so that finding an id costs
// the same at 10 and at 10,000 processes. Portable.
//
// The sampling thread is the table's only writer. Readers copy the records,
// under the monitor's lock, by walking the list; nothing else of the table is
// theirs. So the index, and everything of an entry beside its record, belong
// to the sampling thread alone, which changes them without the lock; only
// the records and the list (its links and its count) change under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "include/tavrel.h"

namespace tavrel {

// A record of the table, and what the sampling thread keeps beside it.
struct ProcessEntry {
  // What a cycle decided for the record, measured without the lock and
  // applied under it.
  enum class Outcome : uint8_t { kKeep, kUpdate, kRemove, kReplace };

  ProcessUsageRecord record;
  Outcome outcome = Outcome::kKeep;
  uint32_t newUsage = 0;       // kUpdate: the record's cpuUsage and lastCpuTime
  int64_t newCpuTime = 0;
  ProcessEntry* replacement = nullptr;  // kReplace: takes the entry's place
  // The process's creation time, which tells a process from a later one
  // given the same id.
  uint64_t creationTime = 0;
  bool creationTimeKnown = false;
  // What the system gave as the process's program when its path was looked
  // up (0: nothing to compare, as on Windows); another value later means the
  // process has since started another program.
  uint64_t imageStamp = 0;
  // Whether the path lookup succeeded; a record whose lookup failed is
  // looked up again in later cycles. retryRound: the round of retries in
  // which it was last looked up.
  bool pathFound = false;
  uint32_t retryRound = 0;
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

  // Copies every record, in table order, into `records`, which has room for
  // exactly `capacity`. False, copying nothing, when the table holds another
  // number of records. Memory work only: the caller may hold a lock.
  bool CopyRecords(ProcessUsageRecord* records, size_t capacity) const;

  // ---- The index: the sampling thread's, no lock needed -------------------

  // The entry indexed under the id: one of the list, or one about to join it.
  ProcessEntry* Find(uint32_t processId) const;
  // Indexes an entry under its id, which no indexed entry has. False, with
  // the index unchanged, when memory for a larger index cannot be had.
  bool Index(ProcessEntry* entry);
  void Unindex(const ProcessEntry* entry);
  // `fresh`, with the same id, is found in the place of `indexed`.
  void Reindex(const ProcessEntry* indexed, ProcessEntry* fresh);
  // Indexes exactly the entries of the list, in the room the index has: a
  // cycle's changes to the index are undone. Allocates nothing.
  void IndexListOnly();

  // ---- The list: under the lock, memory work only, nothing allocated ------

  // Appends the chain of `count` entries from `first` to `last` (linked by
  // previous and next) at the end.
  void Link(ProcessEntry* first, ProcessEntry* last, size_t count);
  // Takes `entry` out of the list and returns the one that followed it; the
  // entry is the caller's to free.
  ProcessEntry* Unlink(ProcessEntry* entry);
  // `fresh` takes the place of `entry` in the list; `entry` is the caller's.
  void Substitute(ProcessEntry* entry, ProcessEntry* fresh);

  // A new entry holding `record`, indexed and appended: a table built
  // outside any cycle. False, with the table unchanged, without memory.
  bool Append(const ProcessUsageRecord& record);

  // Lets go of every entry without freeing one: the table is empty, and
  // the entries stay allocated. For a table whose list may be half changed
  // (a forked child's copy of one cut short while a cycle was applied),
  // which cannot be walked to be freed.
  void Forget();

 private:
  // Open addressing, linear probing; a slot is empty, a tombstone, or an
  // entry. Grown (and cleared of tombstones) at half load.
  bool Reserve();
  void Insert(ProcessEntry* entry);
  size_t SlotOf(uint32_t processId) const;

  ProcessEntry* front_ = nullptr;
  ProcessEntry* back_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> countHint_{0};
  ProcessEntry** slots_ = nullptr;
  size_t slotCount_ = 0;  // a power of two, or 0
  size_t usedSlots_ = 0;  // entries and tombstones
  size_t indexed_ = 0;    // entries
};

}  // namespace tavrel
