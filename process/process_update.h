// Bringing the process table up to date, once per computing cycle of the
// sampling thread. Portable.
//
// A cycle measures without the monitor's lock and applies under it. The
// sampling thread is the table's only writer, so it reads the table freely:
// it makes every system call of the cycle (the enumeration, the path lookups,
// OpenProcess and GetProcessTimes for every record) without the lock, and
// gathers the outcome in entries built beforehand and in fields of the
// existing entries that readers never copy. Applying it under the lock is
// memory work proportional to the records: no system call, nothing
// allocated, nothing freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "process/table_cycle.h"
#include "win32/win32.h"

namespace tavrel {

// Working storage for the process enumeration, kept between cycles. The first
// cycle lists into 1024 ids on the stack, and again into room that grows
// until it is enough; every later cycle's first attempt has room for the
// processes of the cycle before with a margin, on the stack while 1024 ids
// are enough, so that a steady machine is listed once a cycle.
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
  // Room for at least `ids`; false, keeping the room there was, without memory.
  bool Reserve(DWORD ids);

  DWORD* ids_ = nullptr;
  DWORD capacity_ = 0;
  DWORD lastCount_ = 0;  // the processes the last enumeration listed
};

// One cycle's measuring of the table, and the sampling thread's working
// storage for it, kept from one cycle to the next. In each cycle, in this
// order: RefreshProcessTable and UpdateProcessUsage without the lock, which
// decide what the cycle (table_cycle.h) does with each entry; the cycle's
// Commit under the lock; its Release after it.
class ProcessTablePass {
 public:
  // Records whose path lookup failed are looked up again in later cycles,
  // in turn, for at most this long in a cycle: 20 ms, about what a whole
  // cycle costs at 1,000 processes on Linux, and room for some 1,600
  // lookups there (12 to 15 us each, the checks of the path included).
  // However many paths a passing want of descriptors or memory left
  // missing, a few cycles find them all again; processes whose path can
  // never be found cost at most that much a cycle.
  static constexpr int64_t kPathRetryMicroseconds = 20000;

  // The file each process runs is compared with the one its path was
  // looked up for once in every round of this many cycles: where reading it
  // costs a system call (Linux's /proc, about half of what a process costs
  // a cycle), that keeps its cost to 1 to 3 % of the cycle. The cycle of
  // each process's turn is drawn anew for each round, from a secret
  // (platform::DrawSecret), so that no process can tell when its file is
  // next compared, and each cycle has the same share of the processes. A
  // program started (exec) that looks like the one before in all the cycle
  // reads anyway (its name, the place of its code) is seen by the end of
  // the round after the one it started in: within 2 * kImageFileCycles - 1
  // cycles of the exec, 9 on average for 16. Where the times' reading
  // carries the file (platform::ProcessImageFileAtHand), it is compared in
  // every cycle, with the count of the programs the process has started
  // where the reading has that too, and tells in the cycle after the exec.
  static constexpr uint32_t kImageFileCycles = 16;

  ProcessTablePass() = default;
  ProcessTablePass(const ProcessTablePass&) = delete;
  ProcessTablePass& operator=(const ProcessTablePass&) = delete;

  // Builds a record, with its path and its first time, for every enumerated
  // process the table does not hold yet, in the order the system enumerates
  // them, and stages it: they join the table at the commit. A process that
  // cannot be opened is looked up all the same and dropped here: no reader
  // ever sees it. Stops adding for this cycle when memory for an entry
  // cannot be had.
  void RefreshProcessTable(TableCycle& cycle);

  // Measures every record's usage from the growth of its process's kernel
  // and user time against `totalDelta`, the growth of all processors' time
  // (and that of the cycles since its last reading, where some could not
  // read it); marks for removal the records of processes that have ended,
  // that access is refused to, or whose id now belongs to a process created
  // at another time. A process that cannot be opened for want of memory or
  // descriptors, or whose times cannot be read, keeps its record as it was.
  // Looks the path up again where the process now runs another program (its
  // stamp says so, or in its turn its file does), and where an earlier
  // lookup failed (within the retry time of a cycle).
  // Orders the records the table will hold once the cycle is committed, new
  // ones among them, highest usage first, ties in table order.
  void UpdateProcessUsage(TableCycle& cycle, int64_t totalDelta);

 private:
  // The first reading of a new entry's process; false when it cannot be
  // opened.
  bool MeasureNew(ProcessEntry* entry);
  // The outcome for one entry of the table.
  void Measure(TableCycle& cycle, ProcessEntry* entry, int64_t totalDelta);
  // Looks the path up again into a copy of `entry`, which takes its place
  // at the commit, for the program the stamp and the file tell. False
  // without memory for the copy.
  // `otherProgram`: the process runs another program than the path's,
  // whose path is never kept, whether the lookup finds one or not.
  bool LookUpAgain(TableCycle& cycle, ProcessEntry* entry, uint64_t imageStamp,
                   const platform::ImageFile& imageFile, bool otherProgram);
  // Whether this cycle is the turn of `known`'s file, its turn in the
  // round drawn first where it has none yet.
  bool FileTurnNow(ProcessEntry::Knowledge& known);

  ProcessIdBuffer ids_;
  // Counts the cycles, for the rounds of the file comparisons; nextTurn_
  // deals the places in the order of turns out to new records; the secret
  // of the round secretRound_ draws each record's turn in it.
  uint32_t cycle_ = 0;
  uint32_t nextTurn_ = 0;
  uint64_t secret_[2] = {0, 0};
  uint32_t secretRound_ = UINT32_MAX;
  uint32_t retryRound_ = 1;
  // The cycle's retry time, spent and allowed, in performance-counter ticks.
  int64_t retrySpent_ = 0;
  int64_t retryBudget_ = 0;
  bool retriesWaiting_ = false;
};

}  // namespace tavrel
