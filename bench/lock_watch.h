// The monitor's lock, watched: the benchmarks are linked with the module's
// EnterCriticalSection and LeaveCriticalSection wrapped (-Wl,--wrap), and
// while watching, every hold and every wait is timed. Threads that call Reader() are the host's readers; every other
// thread that takes a lock is the sampling thread.
#pragma once

namespace tavrel::bench {

struct LockFigures {
  double longestReaderWait = 0;  // seconds from a reader's Enter to the lock
  double readerHeld = 0;         // seconds the readers held it, in all
  long readerHolds = 0;
  double longestCycleHold = 0;   // the sampling thread's longest hold
  double cycleHeld = 0;          // its holds, in all
  long cycleHolds = 0;
};

// Marks the calling thread as a reader.
void Reader();
// Starts watching, from figures of 0; stops and reads them.
void StartWatching();
LockFigures StopWatching();

}  // namespace tavrel::bench
