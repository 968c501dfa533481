// The heap double's interface: the global operator new and delete, and the C
// run-time's malloc and free, replaced for the unit tests and the fuzz
// targets (heap_double.cpp).
#pragma once

#include <cstddef>

namespace tavrel::testing {

// The heap the module allocates from, replaced for the unit tests: every
// global operator new and delete is counted, and a chosen allocation fails.
class HeapDouble {
 public:
  // Global operator new blocks of the module (and of the kernel emulation)
  // not yet deleted; the double's and the tests' own are not counted. A
  // counted block comes filled with 0xA5 bytes, as debug heaps fill theirs.
  static long LiveBlocks();
  // Those of them allocated in this process: in a child of a fork, the
  // blocks it allocated and has not freed, not those it inherited.
  static long LiveBlocksMadeHere();
  // Blocks from the C run-time's malloc, not yet freed.
  static long LiveMallocBlocks();
  // The nth malloc from now returns null (1 = the next one).
  static void FailMalloc(long nth = 1);
  // The nth allocation from now returns null (1 = the next one); with
  // `fromThenOn`, every later one too. Clear() ends it.
  static void FailAllocation(long nth = 1, bool fromThenOn = false);
  static void Clear();
  static long FailedAllocations();

  // The next counted block of exactly `bytes` to be deleted, from any
  // thread, is freed, and then the thread that deleted it is held until
  // ReleaseHeldFree (or for 20 s of real time at most): the moment between a
  // block's free and whatever its owner does next.
  static void HoldAfterFree(std::size_t bytes);
  // Waits until a thread is held; false after `milliseconds` of real time.
  static bool WaitUntilFreeHeld(unsigned milliseconds = 10000);
  static void ReleaseHeldFree();
};

// While one exists on a thread, that thread's allocations are the double's
// or the test's own: not counted, never failed.
class HeapExemption {
 public:
  HeapExemption();
  ~HeapExemption();
  HeapExemption(const HeapExemption&) = delete;
  HeapExemption& operator=(const HeapExemption&) = delete;
};

}  // namespace tavrel::testing
