// Portable.
#include "monitor/shared_lock.h"

#include "base/assert.h"

namespace tavrel {

SharedLock::SharedLock() {
  InitializeCriticalSection(&entry_);
  owner_.store(platform::ForkGeneration(), std::memory_order_relaxed);
}

SharedLock::~SharedLock() { DeleteCriticalSection(&entry_); }

bool SharedLock::Acquire() {
  if (!copiesEnded_) copiesEnded_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  return static_cast<bool>(copiesEnded_);
}

void SharedLock::Release() { copiesEnded_.reset(); }

void SharedLock::ForgetEvent(bool close) {
  if (close) {
    copiesEnded_.reset();
  } else {
    copiesEnded_.release();
  }
}

void SharedLock::AdoptIfForked() {
  if (OwnedHere(owner_)) return;
  state_.store(0);
  owner_.store(platform::ForkGeneration(), std::memory_order_release);
}

void SharedLock::EnterShared() {
  // The critical section only orders readers against a commit: a reader
  // holds it for the count alone, and a commit for its whole hold.
  EnterCriticalSection(&entry_);
  AdoptIfForked();
  state_.fetch_add(1);
  LeaveCriticalSection(&entry_);
}

void SharedLock::LeaveShared() {
  // The last copy out while a commit waits signals it. The commit cannot end
  // before the signal, so the event is still there.
  const uint32_t before = state_.fetch_sub(1);
  // A reader that never entered would take a holder's place in the count:
  // a commit would then go on while that holder still copies.
  TAVREL_ASSERT((before & ~kAloneWanted) != 0);
  if (before == (kAloneWanted | 1)) SetEvent(copiesEnded_.get());
}

void SharedLock::EnterAlone() {
  // Only the one thread that commits, between Acquire and Release, and never
  // twice: without the event the wait below would spin, and a second hold
  // would end with the first's leave.
  TAVREL_ASSERT(copiesEnded_);
  EnterCriticalSection(&entry_);
  AdoptIfForked();
  const uint32_t before = state_.fetch_or(kAloneWanted);
  TAVREL_ASSERT((before & kAloneWanted) == 0);
  if ((before & ~kAloneWanted) != 0) {
    // Copies under way: the last one signals once. A failed wait (it cannot
    // fail on a live event) falls back to looking.
    while (WaitForSingleObject(copiesEnded_.get(), INFINITE) != WAIT_OBJECT_0 &&
           (state_.load() & ~kAloneWanted) != 0) {
    }
  }
}

void SharedLock::LeaveAlone() {
  const uint32_t before = state_.fetch_and(~kAloneWanted);
  TAVREL_ASSERT((before & kAloneWanted) != 0);
  LeaveCriticalSection(&entry_);
}

}  // namespace tavrel
