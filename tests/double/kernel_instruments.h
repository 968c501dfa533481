// The test instruments of the kernel emulation: the accounting of every
// handle, thread, library reference and critical section, and the virtual
// clock that timed waits run on. Linked into the tests, the fuzz targets and
// the benchmarks (kernel_instruments.cpp), never into the shipped
// module, whose waits run on the system's clock.
#pragma once

#include <cstdint>

#include "platform/kernel_posix.h"

namespace tavrel::platform {

struct KernelStats {
  long liveObjects[static_cast<int>(ObjectKind::kCount)];     // handles not yet closed
  long createdObjects[static_cast<int>(ObjectKind::kCount)];  // handles ever handed out
  long runningThreads;       // threads started and not yet ended
  long libraryReferences;    // LoadLibraryW successes not yet freed
  long libraryLoads;         // LoadLibraryW successes in all
  long entryPointLookups;    // GetProcAddress calls that were not failed
  long liveCriticalSections; // initialised and not yet deleted
  long waitingOn[static_cast<int>(ObjectKind::kCount)];  // threads in a wait now
  long eventsSet;            // SetEvent calls that set an event

  long Live(ObjectKind kind) const { return liveObjects[static_cast<int>(kind)]; }
  long Created(ObjectKind kind) const { return createdObjects[static_cast<int>(kind)]; }
  long Waiting(ObjectKind kind) const { return waitingOn[static_cast<int>(kind)]; }
};

KernelStats GetKernelStats();
void ResetKernelStats();  // the running totals only; live counts stay true

// Virtual time. While it is on, a timed wait never expires on the real clock:
// it expires when AdvanceVirtualTime moves the clock past its deadline. Waits
// without a time-out and signals behave as always.
void UseVirtualTime(bool enabled);
void AdvanceVirtualTime(DWORD milliseconds);
// Timed waits entered since the emulation started, and waits in progress.
uint64_t TimedWaitsEntered();
// Blocks until at least `entered` timed waits have been entered and one is in
// progress, or until no thread is running any more, or until the real-time
// limit passes. True unless the limit passed.
bool WaitForTimedWait(uint64_t entered, DWORD realTimeLimitMilliseconds);

}  // namespace tavrel::platform
