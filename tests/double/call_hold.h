// Holding a platform call of the test double until the test lets it go: the
// thread that makes it blocks inside the call, as a thread does in a call to
// a file system that stopped answering.
#pragma once

#include <time.h>

#include "platform/backend_posix.h"
#include "platform/kernel_posix.h"

namespace tavrel::testing {

class CallHold {
 public:
  // The nth call of `call` from now (1: the next), from any thread, blocks
  // until Release. Every call of win32/calls.inc that can fail can be held.
  static void Arm(platform::Call call, int nth = 1);
  // Waits until a thread is blocked in the held call. False after
  // `milliseconds` of real time.
  static bool WaitUntilHeld(unsigned milliseconds = 10000);
  // Whether a thread is blocked in the held call now.
  static bool Held();
  // Lets the held call go on, and disarms.
  static void Release();
  // A held call goes on by itself after this much real time, so that a
  // fault under test cannot hang the suite.
  static constexpr unsigned kLimitMilliseconds = 20000;
};

// Where the double's calls are held: in ShouldFail, before the call takes the
// double's own lock, so that the test can script the double meanwhile.
void HoldPoint(platform::Call call);

}  // namespace tavrel::testing
