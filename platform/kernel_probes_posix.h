// The seam between the kernel emulation and what is linked beside it to
// watch it: the emulation reports each event below and asks the clock how
// long a timed wait lasts. Two files implement it: the shipped module's
// (kernel_probes_shipped_posix.cpp: the system's monotonic clock, nothing
// counted) and the tests' (kernel_instruments.cpp: the accounting and
// the virtual clock). For the emulation and those two files only.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "platform/kernel_posix.h"

namespace tavrel::platform {

// ---- Provided by the emulation ----

// The one lock of the emulation, and the condition it announces every change
// of an object on.
void LockKernel();
void UnlockKernel();
class KernelLock {
 public:
  KernelLock() { LockKernel(); }
  ~KernelLock() { UnlockKernel(); }
  KernelLock(const KernelLock&) = delete;
  KernelLock& operator=(const KernelLock&) = delete;
};
// Caller holds the kernel lock.
void AnnounceChange();
// Caller holds the kernel lock. Waits for the next change, or until
// `deadline` on the monotonic clock passes (null: no deadline); false when
// it passed.
bool AwaitChange(const timespec* deadline);

// ---- Provided by the probes ----

// The events, reported with the kernel lock held; a process handle's
// opening and closing without it.
void NoteHandleOpened(ObjectKind kind);
void NoteHandleClosed(ObjectKind kind);
void NoteThreadStarted();
void NoteThreadEnded();
void NoteLibraryLoaded();
void NoteLibraryFreed();
// A wait on an object of `kind` begins or ends; an event is set.
void NoteWaitBegun(ObjectKind kind);
void NoteWaitEnded(ObjectKind kind);
void NoteEventSet();
// Reported without the kernel lock: the calls take it for nothing else.
void NoteEntryPointLookup();
void NoteCriticalSection(int change);  // +1 initialised, -1 deleted

// The clock of timed waits. The emulation asks for a deadline when a wait
// with a time-out begins, waits for changes until it passes, and says when
// the wait is over; all with the kernel lock held.
struct WaitDeadline {
  timespec monotonic;
  // The probes' own note of the wait, read by their AwaitChangeBefore only.
  uint64_t probe = 0;
};
WaitDeadline DeadlineAfter(DWORD milliseconds);
// Waits for the next change; false, without waiting, once the deadline has
// passed.
bool AwaitChangeBefore(const WaitDeadline& deadline);
void DeadlineDone();

}  // namespace tavrel::platform
