// One cycle of the sampling thread on the process table: the transaction
// that brings the table up to date. Portable.
//
// Measured without the monitor's lock: the update (process_update.h) stages
// the new entries, and updates, replaces or drops the list's, one decision
// an entry, and the cycle builds the order the host will get; the table's
// index follows each step at once, so that Find sees the table the cycle
// will commit. Committed under the lock, alone: memory work only, nothing
// allocated, nothing freed, nothing asked of the system. The entries that
// left are freed after it, by Release. In each cycle, in this order:
// Stage and Drop (the new processes), BeginChanges, then for every entry of
// the list its decision and Order, FinishOrder; Commit; Release.
#pragma once

#include <cstddef>
#include <cstdint>

#include "process/process_table.h"

namespace tavrel {

class TableCycle {
 public:
  explicit TableCycle(ProcessTable& table) : table_(table), order_(0) {}
  // Frees the entries the cycle still holds: staged, or released and not
  // yet freed.
  ~TableCycle();
  TableCycle(const TableCycle&) = delete;
  TableCycle& operator=(const TableCycle&) = delete;

  ProcessTable& table() const { return table_; }

  // `entry`, a new record that no indexed entry has the id of, is indexed
  // and joins the list at the commit, after the entries staged before it.
  // False, with the table unchanged and the entry the caller's, when memory
  // for a larger index cannot be had.
  bool Stage(ProcessEntry* entry);
  // The first staged entry; the next ones follow it by `next`.
  ProcessEntry* FrontStaged() const { return staged_.front(); }
  // A staged entry leaves the cycle and is freed; an entry of the list
  // leaves the index now and the list at the commit.
  void Drop(ProcessEntry* entry);

  // Room to note the changes to the list's entries, for every entry of the
  // list and every staged one; without memory, the commit walks the whole
  // list instead. Begins the changes and the order.
  void BeginChanges();
  // An entry of the list takes `usage` and `cpuTime` at the commit.
  void Update(ProcessEntry* entry, uint32_t usage, int64_t cpuTime);
  // `fresh`, a copy of an entry of the list, takes its place in the index
  // now and in the list at the commit; the entry leaves.
  void Replace(ProcessEntry* entry, ProcessEntry* fresh);
  // Once the cycle's decision on `entry`, an entry of the list, is made:
  // the record it stands for once committed takes its place in the order,
  // by the usage it will have, after those ordered before it.
  void Order(ProcessEntry* entry);
  // The staged entries follow, and the order is the commit's, its records
  // written in it for the readers (ProcessTable::SetNextOrder).
  void FinishOrder();

  // Under the lock, alone: the removals, the new usages and paths, the new
  // records, and the order the host gets them in.
  void Commit();
  // After the lock: frees the entries that left the list at the commit, and
  // the table's block of ordered records that readers left there.
  void Release();

 private:
  // Notes an entry of the list that the cycle changes.
  void NoteChanged(ProcessEntry* entry);
  void CommitChange(ProcessEntry* entry);

  ProcessTable& table_;
  UsageOrder order_;
  // The new entries, in the order they were staged; the entries of the list
  // the cycle changes, so that the commit touches no other (without room
  // for them, it walks the whole list); the entries that left at the commit.
  ProcessList staged_;
  ProcessEntry** changed_ = nullptr;
  size_t changedCount_ = 0;
  size_t changedCapacity_ = 0;
  bool commitAll_ = false;
  ProcessList released_;
};

}  // namespace tavrel
