// The monitor's table of processes, in the order they were first seen, at
// most one record per process id, with an index so that finding an id costs
// the same at 10 and at 10,000 processes. Portable.
//
// The sampling thread is the table's only writer, through the cycle
// (table_cycle.h). Readers copy the records, under the monitor's lock
// (shared among them), in the order the host gets them: highest usage first,
// ties in table order. That order is kept in the entries as one of two
// chains, the one readers follow and the one the sampling thread builds for
// its next commit, so that a commit changes the order by switching chains.
// Beside each chain the cycle writes the records in its order into one
// block, as they will read once the commit has applied them, so that a
// reader copies them with one memcpy. Nothing else of the table is the
// readers'. So the index, the chain being built, its records in the block
// and everything of an entry beside its record belong to the sampling thread
// alone, which changes them without the lock; only the records, the list
// (its links and its count), the choice of chain and that of the block
// change under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/intrusive_list.h"
#include "include/tavrel.h"
#include "win32/process_image.h"

namespace tavrel {

// A record of the table, and what the sampling thread keeps beside it.
struct ProcessEntry {
  // What a cycle (table_cycle.h) decided for the record, measured without
  // the lock and applied under it when the cycle commits.
  enum class Outcome : uint8_t { kKeep, kUpdate, kRemove, kReplace };
  struct CycleState {
    Outcome outcome = Outcome::kKeep;
    bool staged = false;  // joins the list at the commit
    uint32_t newUsage = 0;  // kUpdate: the record's cpuUsage and lastCpuTime
    int64_t newCpuTime = 0;
    ProcessEntry* replacement = nullptr;  // kReplace: takes the entry's place
    // The usage the record is ordered by in the order being built.
    uint32_t orderUsage = 0;
  };
  // What the sampling thread knows of the process from one cycle to the next.
  struct Knowledge {
    // The process's creation time, which tells a process from a later one
    // given the same id.
    uint64_t creationTime = 0;
    bool creationTimeKnown = false;
    // What the system gave as the process's program when its path was
    // looked up (0: nothing to compare, as on Windows); another value later
    // means the process has since started another program.
    uint64_t imageStamp = 0;
    // The file the process ran when its path was looked up, where the
    // system tells; another file later means that it has since started
    // another program, however alike the two look otherwise. It is compared
    // once in each round of ProcessTablePass::kImageFileCycles cycles, in
    // the cycle `fileTurn` of the round `turnRound`, drawn for the round from
    // the record's place in the order of turns (turnIndex).
    platform::ImageFile imageFile;
    uint32_t turnIndex = 0;
    uint32_t turnRound = UINT32_MAX;  // none yet
    uint8_t fileTurn = 0;
    // Whether the path lookup succeeded; a record whose lookup failed is
    // looked up again in later cycles. retryRound: the round of retries in
    // which it was last looked up.
    bool pathFound = false;
    uint32_t retryRound = 0;
    // All processors' time over the cycles since the last reading of the
    // process's times that could not read them; not known when the time of
    // one of those cycles went back, or the sum would not fit, or in a
    // forked copy that cannot tell when the last reading was.
    int64_t unreadDelta = 0;
    bool unreadUnknown = false;
  };

  // The record's place in each of the two orders, beside the record that
  // readers copy in that order.
  ProcessEntry* orderNext[2] = {nullptr, nullptr};
  // Where the table wrote the record among each order's records
  // (ProcessTable::SetNextOrder): at which place, in which of its writes
  // (0: none that still holds it as it is).
  uint32_t orderedAt[2] = {0, 0};
  uint32_t orderedBy[2] = {0, 0};
  // The host's record.
  ProcessUsageRecord record;
  Knowledge known;
  CycleState cycle;
  // The entry's place in the table's list, or in the cycle's list of new
  // or released entries.
  ProcessEntry* previous = nullptr;
  ProcessEntry* next = nullptr;
};

using ProcessList = IntrusiveList<ProcessEntry, &ProcessEntry::previous, &ProcessEntry::next>;

// Builds an order of entries, by usage (compared unsigned) from the highest
// down, ties in the order they were added: the order of a stable sort, in
// one pass and without memory of its own. Usages up to kBuckets - 1 (the
// share of a machine, as a rule) go to a bucket each; the rare others are
// merge-sorted.
class UsageOrder {
 public:
  explicit UsageOrder(int chain) { Begin(chain); }
  // An empty order, to be linked through orderNext[chain].
  void Begin(int chain);
  // Adds `entry`, ordered by `usage`, after every entry added before it.
  void Add(ProcessEntry* entry, uint32_t usage);
  // The first entry of the order, linked through orderNext[chain].
  ProcessEntry* Finish();
  // The entries added since Begin.
  size_t count() const { return count_; }

 private:
  static constexpr uint32_t kBuckets = 128;
  ProcessEntry* MergeSortLarge(ProcessEntry* list) const;

  int chain_ = 0;
  size_t count_ = 0;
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

  size_t count() const { return list_.size(); }
  // The number of records, readable without the monitor's lock: it may be
  // behind by a cycle, so it serves as a size hint only.
  size_t CountHint() const { return countHint_.load(std::memory_order_relaxed); }
  ProcessEntry* front() const { return list_.front(); }

  // Copies every record, highest usage first, ties in table order, into
  // `records`, which has room for exactly `capacity`: in one memcpy, or
  // along the readers' chain where the cycle had no room to write them.
  // False, copying nothing, when the table holds another number of records.
  // Memory work only: the caller may hold a lock, shared with other readers.
  bool CopyRecords(ProcessUsageRecord* records, size_t capacity) const;

  // The entry indexed under the id: one of the list, or one a cycle staged
  // to join it. The index is the sampling thread's: no lock needed.
  ProcessEntry* Find(uint32_t processId) const;

  // Makes the table anew from the list's records and what is known of them,
  // in entries, an index and an order of its own: for a table whose list is
  // whole but whose cycle may be half done. Everything the table held is let
  // go of, neither freed nor written. False, with the records that could be
  // copied, without memory.
  bool Rebuild();
  // Lets go of everything the table held, neither freeing nor writing it:
  // the table is empty.
  void Forget();

  // ---- What a cycle changes (table_cycle.h) --------------------------------

  // Without the lock: the index, and the order being built. Index is false,
  // with nothing indexed, when memory for a larger index cannot be had.
  bool Index(ProcessEntry* entry);
  void Unindex(const ProcessEntry* entry);
  // `fresh`, a copy of `entry`, takes its place in the index.
  void Reindex(const ProcessEntry* entry, ProcessEntry* fresh);
  // The chain that the cycle's order is built in; readers follow the other
  // one.
  int NextOrderChain() const { return 1 - orderChain_; }
  // The order built in NextOrderChain(), from `front`, of `count` records,
  // for the commit, once the cycle's decision on each of them is made: their
  // records are written in that order, as they will read once committed,
  // into the chain's part of the block, grown as needed. Without memory for
  // a larger block the readers follow the chain instead, from the commit
  // on; the answer is the same.
  void SetNextOrder(ProcessEntry* front, size_t count);

  // Under the lock, alone: an entry leaves the list, or `fresh` takes its
  // place there; the new entries join it at its end; the readers follow the
  // order built for the commit.
  void Unlink(ProcessEntry* entry) { list_.Remove(entry); }
  void Substitute(ProcessEntry* entry, ProcessEntry* fresh) { list_.Replace(entry, fresh); }
  void Join(ProcessList& entries);
  void SwitchOrder();
  // After the lock: frees the block that readers left at the commit.
  void ReleaseRetiredBlock();

 private:
  // Open addressing, linear probing; a slot is empty, a tombstone, or an
  // entry. Grown (and cleared of tombstones) at half load.
  bool Reserve();
  static size_t SlotCountFor(size_t entries);
  void Insert(ProcessEntry* entry);
  size_t SlotOf(uint32_t processId) const;
  void PublishCount() { countHint_.store(list_.size(), std::memory_order_relaxed); }
  // The readers' order made anew from the list, outside any cycle.
  void Reorder();
  // Writes the records of `chain`'s order, `count` of them, into `into`;
  // `kept`: `into` holds the chain's records of its last write, whole.
  void WriteOrderedRecords(int chain, size_t count, ProcessUsageRecord* into, bool kept);

  ProcessList list_;
  ProcessEntry* orderFront_[2] = {nullptr, nullptr};
  int orderChain_ = 0;  // the chain readers follow
  // Each chain's records in its order, `ordered_[chain]` of them from
  // block_ + chain * blockRoom_, where orderedWhole_[chain]; otherwise
  // readers follow the chain. A block grown by a cycle (grown_, room for
  // grownRoom_ records a chain) becomes the readers' at its commit, and the
  // one they left (retired_) is freed after it.
  ProcessUsageRecord* block_ = nullptr;
  size_t blockRoom_ = 0;
  ProcessUsageRecord* grown_ = nullptr;
  size_t grownRoom_ = 0;
  ProcessUsageRecord* retired_ = nullptr;
  size_t ordered_[2] = {0, 0};
  bool orderedWhole_[2] = {false, false};
  // The write that made each chain's records, numbered from 1, and the
  // last one.
  uint32_t orderedWrite_[2] = {0, 0};
  uint32_t writes_ = 0;
  std::atomic<size_t> countHint_{0};
  ProcessEntry** slots_ = nullptr;
  size_t slotCount_ = 0;  // a power of two, or 0
  size_t usedSlots_ = 0;  // entries and tombstones
  size_t indexed_ = 0;    // entries
};

}  // namespace tavrel
