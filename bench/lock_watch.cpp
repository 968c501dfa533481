/*
 * Times critical sections through linker-wrapped Enter and Leave calls. Enter stamps the moment
 * the lock was gained in a thread-local, Leave turns that stamp into a hold, and both add to one
 * shared set of figures under a mutex. StartWatching clears the figures, and StopWatching returns
 * a copy.
 */
#include "bench/lock_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "win32/win32.h"

extern "C" void __real_EnterCriticalSection(CRITICAL_SECTION* section);
extern "C" void __real_LeaveCriticalSection(CRITICAL_SECTION* section);

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> watching{false};
thread_local bool isReader = false;
thread_local Clock::time_point enteredAt;
std::mutex figuresMutex;
tavrel::bench::LockFigures figures;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

extern "C" void __wrap_EnterCriticalSection(CRITICAL_SECTION* section) {
  if (!watching.load(std::memory_order_relaxed)) {
    __real_EnterCriticalSection(section);
    // The zero time marks a lock taken while unwatched, so a Leave after watching has begun does
    // not count a hold of unknown start.
    enteredAt = Clock::time_point();
    return;
  }
  const Clock::time_point asked = Clock::now();
  __real_EnterCriticalSection(section);
  enteredAt = Clock::now();
  if (isReader) {
    std::lock_guard<std::mutex> hold(figuresMutex);
    figures.longestReaderWait = std::max(figures.longestReaderWait, Seconds(enteredAt - asked));
  }
}

extern "C" void __wrap_LeaveCriticalSection(CRITICAL_SECTION* section) {
  if (watching.load(std::memory_order_relaxed) && enteredAt != Clock::time_point()) {
    // Measured before figuresMutex is taken, so this wait for the figures is not counted in the
    // hold.
    const double held = Seconds(Clock::now() - enteredAt);
    std::lock_guard<std::mutex> hold(figuresMutex);
    if (isReader) {
      figures.readerHeld += held;
      ++figures.readerHolds;
    } else {
      figures.longestCycleHold = std::max(figures.longestCycleHold, held);
      figures.cycleHeld += held;
      ++figures.cycleHolds;
    }
  }
  __real_LeaveCriticalSection(section);
}

namespace tavrel::bench {

void Reader() { isReader = true; }

void StartWatching() {
  {
    std::lock_guard<std::mutex> hold(figuresMutex);
    figures = LockFigures();
  }
  // Set after the figures are cleared; the other order could wipe a hold already counted.
  watching = true;
}

LockFigures StopWatching() {
  watching = false;
  std::lock_guard<std::mutex> hold(figuresMutex);
  return figures;
}

}  // namespace tavrel::bench
