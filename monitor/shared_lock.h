// The monitor's lock: readers share it, a cycle's commit takes it alone.
// Portable.
//
// Any number of snapshots copy at once; a commit waits for the copies under
// way, keeps new ones out until it is done, and is never held up by a
// stream of readers. Built of a critical section, an event and one counter,
// which every Windows version the module runs on has (slim reader/writer
// locks came with Vista).
#pragma once

#include <atomic>
#include <cstdint>

#include "win32/fork.h"
#include "win32/scoped_handle.h"
#include "win32/win32.h"

namespace tavrel {

class SharedLock {
 public:
  SharedLock();
  ~SharedLock();
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  // The event a commit waits on while copies end; made before the one
  // thread that commits starts, released only after it has ended. False
  // without it.
  bool Acquire();
  void Release();

  // In a copy of the process made by fork, from the one thread that takes
  // the copy over: the event is closed, or let go of unclosed when a
  // lifecycle call may have been changing it; Acquire makes one anew. The
  // holders the count speaks of exist only in the parent: a copy forgets
  // them at its first use of the lock.
  void ForgetEvent(bool close);

  void EnterShared();
  void LeaveShared();
  // Only the thread started after Acquire, and only until Release.
  void EnterAlone();
  void LeaveAlone();

 private:
  // The shared holders, and the commit's wish to hold it alone.
  static constexpr uint32_t kAloneWanted = uint32_t(1) << 31;

  // Under the critical section: the count is this process's.
  void AdoptIfForked();

  CRITICAL_SECTION entry_;
  std::atomic<uint32_t> state_{0};
  ForkOwner owner_{0};  // the generation the count belongs to
  ScopedKernelHandle copiesEnded_;  // auto-reset: the last copy's signal
};

// Holds a SharedLock shared for the scope.
class SharedHold {
 public:
  explicit SharedHold(SharedLock* lock) : lock_(lock) { lock_->EnterShared(); }
  ~SharedHold() { lock_->LeaveShared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  SharedLock* lock_;
};

// Holds a SharedLock alone for the scope.
class AloneHold {
 public:
  explicit AloneHold(SharedLock* lock) : lock_(lock) { lock_->EnterAlone(); }
  ~AloneHold() { lock_->LeaveAlone(); }
  AloneHold(const AloneHold&) = delete;
  AloneHold& operator=(const AloneHold&) = delete;

 private:
  SharedLock* lock_;
};

}  // namespace tavrel
