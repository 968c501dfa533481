// The monitor's table of processes, in the order they were first seen, at
// most one record per process id, with an index so that finding an id costs
// the same at 10 and at 10,000 processes. Portable.
//
// The sampling thread is the table's only writer. Readers copy the records,
// under the monitor's lock (shared among them), in the order the host gets
// them: highest usage first, ties in table order. That order is kept in the
// entries as one of two chains, the one readers follow and the one the
// sampling thread builds for its next commit, so that a commit changes the
// order by switching chains. Nothing else of the table is the readers'. So
// the index, the chain being built and everything of an entry beside its
// record belong to the sampling thread alone, which changes them without the
// lock; only the records, the list (its links and its count) and the choice
// of chain change under it.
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

  // The record's place in each of the two orders, beside the record that
  // readers copy in that order.
  ProcessEntry* orderNext[2] = {nullptr, nullptr};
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
  // The usage the record is ordered by in the order being built.
  uint32_t orderUsage = 0;
};

// Builds an order of entries, by usage (compared unsigned) from the highest
// down, ties in the order they were added: the order of a stable sort, in
// one pass and without memory of its own. Usages up to kBuckets - 1 (the
// share of a machine, as a rule) go to a bucket each; the rare others are
// merge-sorted.
class UsageOrder {
 public:
  explicit UsageOrder(int chain);
  // Adds `entry`, ordered by `usage`, after every entry added before it.
  void Add(ProcessEntry* entry, uint32_t usage);
  // The first entry of the order, linked through orderNext[chain].
  ProcessEntry* Finish();

 private:
  static constexpr uint32_t kBuckets = 128;
  ProcessEntry* MergeSortLarge(ProcessEntry* list) const;

  int chain_;
  ProcessEntry* front_[kBuckets];
  ProcessEntry* back_[kBuckets];
  ProcessEntry* largeFront_ = nullptr;
  ProcessEntry* largeBack_ = nullptr;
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

  // Copies every record, highest usage first, ties in table order, into
  // `records`, which has room for exactly `capacity`. False, copying nothing,
  // when the table holds another number of records. Memory work only: the
  // caller may hold a lock, shared with other readers.
  bool CopyRecords(ProcessUsageRecord* records, size_t capacity) const;

  // ---- The order: built by the sampling thread, no lock needed ------------

  // The chain that the next commit's order is built in; readers follow the
  // other one.
  int NextOrderChain() const { return 1 - orderChain_; }
  // The order built in NextOrderChain(), from `front`, for the next commit.
  void SetNextOrder(ProcessEntry* front) { orderFront_[1 - orderChain_] = front; }
  // Under the lock, alone: readers follow the order built last.
  void CommitOrder() { orderChain_ = 1 - orderChain_; }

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

  // A new entry holding `record`, indexed and appended, and the order made
  // anew: a table built outside any cycle. False, with the table unchanged,
  // without memory.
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
  ProcessEntry* orderFront_[2] = {nullptr, nullptr};
  int orderChain_ = 0;  // the chain readers follow
  std::atomic<size_t> countHint_{0};
  ProcessEntry** slots_ = nullptr;
  size_t slotCount_ = 0;  // a power of two, or 0
  size_t usedSlots_ = 0;  // entries and tombstones
  size_t indexed_ = 0;    // entries
};

}  // namespace tavrel
