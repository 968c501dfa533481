// The kernel emulation's probes in the shipped module: timed waits run on the
// system's monotonic clock, and nothing is counted.

#include "platform/kernel_probes_posix.h"

namespace tavrel::platform {

void NoteHandleOpened(ObjectKind) {}
void NoteHandleClosed(ObjectKind) {}
void NoteThreadStarted() {}
void NoteThreadEnded() {}
void NoteLibraryLoaded() {}
void NoteLibraryFreed() {}
void NoteWaitBegun(ObjectKind) {}
void NoteWaitEnded(ObjectKind) {}
void NoteEventSet() {}
void NoteEntryPointLookup() {}
void NoteCriticalSection(int) {}

WaitDeadline DeadlineAfter(DWORD milliseconds) {
  WaitDeadline deadline;
  deadline.monotonic = ClockAfter(CLOCK_MONOTONIC, milliseconds);
  return deadline;
}

bool AwaitChangeBefore(const WaitDeadline& deadline) { return AwaitChange(&deadline.monotonic); }

void DeadlineDone() {}

}  // namespace tavrel::platform
