// A lock used by a thread that does not hold it stops the process, where the
// check is built in, before the lock's state goes wrong for every thread
// after it.

#include <gtest/gtest.h>

#include <thread>

#include "monitor/shared_lock.h"
#include "tests/double/system_double.h"

namespace tavrel::testing {
namespace {

#ifndef NDEBUG
TEST(LockOwnershipDeathTest, ALockLeftOrDeletedByAThreadThatDoesNotHoldItStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ThreadSanitizer checks a mutex's owner itself, and stops the process
  // before the emulation's check can.
#ifdef __SANITIZE_THREAD__
  const char* const mutexMisuse =
      "ThreadSanitizer: (unlock of an unlocked|destroy of a locked) mutex";
#else
  const char* const mutexMisuse = "invariant broken";
#endif
  struct Case {
    const char* name;
    bool mutex;  // the misuse is the critical section's mutex's
    void (*misuse)();
  } const cases[] = {
      {"a critical section left without being entered", true,
       [] {
         static CRITICAL_SECTION section;
         InitializeCriticalSection(&section);
         LeaveCriticalSection(&section);
       }},
      {"a critical section left by another thread than the one in it", true,
       [] {
         static CRITICAL_SECTION section;
         InitializeCriticalSection(&section);
         EnterCriticalSection(&section);
         std::thread([] { LeaveCriticalSection(&section); }).join();
       }},
      {"a critical section deleted while another thread is in it", true,
       [] {
         static CRITICAL_SECTION section;
         InitializeCriticalSection(&section);
         std::thread([] { EnterCriticalSection(&section); }).join();
         DeleteCriticalSection(&section);
       }},
      {"a shared hold left without being taken", false,
       [] {
         static SharedLock lock;
         lock.Acquire();
         lock.LeaveShared();
       }},
      {"a hold alone taken twice", false,
       [] {
         static SharedLock lock;
         lock.Acquire();
         lock.EnterAlone();
         lock.EnterAlone();
       }},
      {"a hold alone left without being taken", false,
       [] {
         static SharedLock lock;
         lock.Acquire();
         lock.LeaveAlone();
       }},
      {"a hold alone taken before Acquire", false,
       [] {
         static SharedLock lock;
         lock.EnterAlone();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(), c.mutex ? mutexMisuse : "invariant broken");
  }
}
#endif

}  // namespace
}  // namespace tavrel::testing
