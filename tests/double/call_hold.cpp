/*
 * Arm sets a countdown, HoldPoint counts matching calls down and parks the thread whose turn it
 * is, and Release or a timeout clears the flag that thread waits on. One mutex guards this state,
 * and one condition variable wakes both sides, hence the broadcasts.
 */
#include "tests/double/call_hold.h"

#include <pthread.h>
#include <time.h>

namespace tavrel::testing {
namespace {

pthread_mutex_t holdMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t holdChanged = PTHREAD_COND_INITIALIZER;
bool armed = false;
bool held = false;
platform::Call heldCall = platform::Call::kCount;
int callsToPass = 0;  // calls of heldCall to let go before the one held

class HoldLock {
 public:
  HoldLock() { pthread_mutex_lock(&holdMutex); }
  ~HoldLock() { pthread_mutex_unlock(&holdMutex); }
};

}  // namespace

void CallHold::Arm(platform::Call call, int nth) {
  HoldLock lock;
  armed = true;
  heldCall = call;
  // With nth 3, two matching calls pass and the third blocks.
  callsToPass = nth - 1;
}

bool CallHold::WaitUntilHeld(unsigned milliseconds) {
  const timespec deadline = platform::ClockAfter(CLOCK_REALTIME, milliseconds);
  HoldLock lock;
  while (!held) {
    // A hold that arrives just as the deadline passes still counts.
    if (pthread_cond_timedwait(&holdChanged, &holdMutex, &deadline) != 0 && !held) return false;
  }
  return true;
}

bool CallHold::Held() {
  HoldLock lock;
  return held;
}

void CallHold::Release() {
  HoldLock lock;
  armed = false;
  held = false;
  pthread_cond_broadcast(&holdChanged);
}

void HoldPoint(platform::Call call) {
  HoldLock lock;
  if (!armed || call != heldCall) return;
  if (callsToPass > 0) {
    --callsToPass;
    return;
  }
  // Disarmed before the wait gives up the mutex, so other threads' matching calls pass meanwhile.
  armed = false;
  held = true;
  pthread_cond_broadcast(&holdChanged);
  const timespec deadline = platform::ClockAfter(CLOCK_REALTIME, CallHold::kLimitMilliseconds);
  while (held) {
    if (pthread_cond_timedwait(&holdChanged, &holdMutex, &deadline) != 0) held = false;
  }
  pthread_cond_broadcast(&holdChanged);
}

}  // namespace tavrel::testing
