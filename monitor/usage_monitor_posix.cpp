// The monitor in a copy of the process made by fork: its take-over, once,
// before the first use there (docs/forking.md). POSIX systems only.
//
// The copy has none of the parent's threads: no sampling thread, no thread
// in a lifecycle call or a query. It trusts nothing that one of them was
// changing at the fork, as the monitor's marks tell (each set before the
// first change it covers and cleared after the last): what such a thread was
// changing is let go of, untouched (never freed, unlinked or written), and
// what the copy needs of it is made anew. So no fork, at whatever
// instruction of whatever thread, can make the copy free a block twice.
//
// - Always: the monitor is Stopped. The parent's thread, stop event, lock
//   event and library reference are released (the emulation decides whether
//   closing frees what it took over) when no lifecycle call was changing
//   them, and let go of otherwise. The lock forgets its holders at its first
//   use.
// - The baseline (the last sample, each processor's part of it) is kept,
//   unless the sampling thread was taking a sample: then the copy lays one
//   of its own. Then, and during a cycle's table work, the baseline is not
//   known to be of the instant of the records' times: the next reading of
//   each record keeps its share, and the one after is over one cycle.
// - The table, and the storage of its cycle and of the pass, are kept
//   between cycles, when they are whole. During a cycle's table work the sampling thread's working state
//   (the index, the new, changed and released entries, the looked-up
//   copies, the enumeration's room) is let go of; the records the host sees
//   and what is known of them are copied into a table of the copy's own,
//   since only a commit changes them. During a commit the copy's table
//   starts empty.
// - A fork during this take-over (a copy with threads of its own): the
//   owner word shows a take-over under way, and the copy's copy trusts none
//   of it: everything above is let go of, and its table starts empty.
#include <new>

#include "monitor/usage_monitor.h"

namespace tavrel {
namespace {

// `object` made anew where it stands, without its destructor: what it held
// stays allocated and untouched.
template <typename T, typename... Arguments>
void LetGoOf(T& object, Arguments&... arguments) {
  new (&object) T(arguments...);
}

}  // namespace

void UsageMonitor::TakeOverAfterFork() {
  MakeOwn(owner, [this](bool cutShort) {
    const uint32_t changed = cutShort ? kBaseline | kTableWork | kApplying | kLifecycle
                                      : changing.load(std::memory_order_relaxed);
    changing.store(0, std::memory_order_relaxed);
    queryInfo = nullptr;
    processorBinding = ProcessorQueryBinding();
    if ((changed & kLifecycle) != 0) {
      samplingThread.release();
      stopEvent.release();
      ntdllModule.release();
    } else {
      samplingThread.reset();
      stopEvent.reset();
      ntdllModule.reset();
    }
    lock.ForgetEvent((changed & kLifecycle) == 0);
    if ((changed & kBaseline) != 0) {
      LetGoOf(processorBaseline);
      prevIdleTime = 0;
      prevTotalTime = 0;
    }
    if ((changed & kTableWork) != 0) {
      LetGoOf(tablePass);
      LetGoOf(tableCycle, processTable);
      if ((changed & kApplying) != 0) {
        processTable.Forget();
      } else {
        processTable.Rebuild();
      }
    }
    // A share is the growth of a process's time over that of the
    // processors' since the same instant. The baseline laid anew, or kept
    // from a cycle whose commit may not have come, is not known to be of the
    // instant the records' times are: the next reading of each gives none.
    if ((changed & (kBaseline | kTableWork)) != 0) {
      for (ProcessEntry* entry = processTable.front(); entry != nullptr; entry = entry->next) {
        entry->known.unreadUnknown = true;
      }
    }
  });
}

}  // namespace tavrel
