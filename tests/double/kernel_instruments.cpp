// The kernel emulation's probes in the tests, the fuzz targets and the
// benchmarks: they keep the accounting and the virtual clock of
// kernel_instruments.h. Everything here is guarded by the kernel lock,
// so that the figures are exact at any moment a test looks; the handles'
// counts, which process handles change without it, are counted atomically.

#include "tests/double/kernel_instruments.h"

#include <atomic>

#include "platform/kernel_probes_posix.h"

namespace tavrel::platform {
namespace {

// Guarded by the kernel lock, but for the handles' counts, which are kept
// apart.
KernelStats stats;
std::atomic<long> liveHandles[static_cast<int>(ObjectKind::kCount)];
std::atomic<long> createdHandles[static_cast<int>(ObjectKind::kCount)];
bool virtualTime = false;
uint64_t virtualNowMs = 0;
uint64_t timedWaitsEntered = 0;
long timedWaitsInProgress = 0;

int Index(ObjectKind kind) { return static_cast<int>(kind); }

}  // namespace

// ---- The probes ----

void NoteHandleOpened(ObjectKind kind) {
  liveHandles[Index(kind)].fetch_add(1, std::memory_order_relaxed);
  createdHandles[Index(kind)].fetch_add(1, std::memory_order_relaxed);
}

void NoteHandleClosed(ObjectKind kind) {
  liveHandles[Index(kind)].fetch_sub(1, std::memory_order_relaxed);
}

void NoteThreadStarted() { ++stats.runningThreads; }

void NoteThreadEnded() { --stats.runningThreads; }

void NoteLibraryLoaded() {
  ++stats.libraryReferences;
  ++stats.libraryLoads;
}

void NoteLibraryFreed() { --stats.libraryReferences; }

void NoteWaitBegun(ObjectKind kind) { ++stats.waitingOn[Index(kind)]; }

void NoteWaitEnded(ObjectKind kind) { --stats.waitingOn[Index(kind)]; }

void NoteEventSet() { ++stats.eventsSet; }

void NoteEntryPointLookup() {
  KernelLock lock;
  ++stats.entryPointLookups;
}

void NoteCriticalSection(int change) {
  KernelLock lock;
  stats.liveCriticalSections += change;
}

// A wait on the virtual clock notes its deadline there, plus one, in the
// deadline's probe field; 0 there is a wait on the monotonic clock.
WaitDeadline DeadlineAfter(DWORD milliseconds) {
  WaitDeadline deadline;
  if (virtualTime) {
    deadline.probe = virtualNowMs + milliseconds + 1;
  } else {
    deadline.monotonic = ClockAfter(CLOCK_MONOTONIC, milliseconds);
  }
  ++timedWaitsEntered;
  ++timedWaitsInProgress;
  AnnounceChange();
  return deadline;
}

bool AwaitChangeBefore(const WaitDeadline& deadline) {
  if (deadline.probe == 0) return AwaitChange(&deadline.monotonic);
  if (virtualNowMs + 1 >= deadline.probe) return false;
  AwaitChange(nullptr);
  return true;
}

void DeadlineDone() { --timedWaitsInProgress; }

// ---- The instruments ----

KernelStats GetKernelStats() {
  KernelLock lock;
  KernelStats copy = stats;
  for (int kind = 0; kind < Index(ObjectKind::kCount); ++kind) {
    copy.liveObjects[kind] = liveHandles[kind].load(std::memory_order_relaxed);
    copy.createdObjects[kind] = createdHandles[kind].load(std::memory_order_relaxed);
  }
  return copy;
}

void ResetKernelStats() {
  KernelLock lock;
  for (auto& created : createdHandles) created.store(0, std::memory_order_relaxed);
  stats.libraryLoads = 0;
  stats.entryPointLookups = 0;
  stats.eventsSet = 0;
}

void UseVirtualTime(bool enabled) {
  KernelLock lock;
  virtualTime = enabled;
  AnnounceChange();
}

void AdvanceVirtualTime(DWORD milliseconds) {
  KernelLock lock;
  virtualNowMs += milliseconds;
  AnnounceChange();
}

uint64_t TimedWaitsEntered() {
  KernelLock lock;
  return timedWaitsEntered;
}

bool WaitForTimedWait(uint64_t entered, DWORD realTimeLimitMilliseconds) {
  const timespec deadline = ClockAfter(CLOCK_MONOTONIC, realTimeLimitMilliseconds);
  KernelLock lock;
  while (!(timedWaitsEntered >= entered && timedWaitsInProgress > 0)) {
    if (stats.runningThreads == 0) return false;
    if (!AwaitChange(&deadline)) return false;
  }
  return true;
}

}  // namespace tavrel::platform
