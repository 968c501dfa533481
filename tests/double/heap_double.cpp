// Replaces the global operator new and delete of the unit-test program, so
// that every block the module takes from the heap is counted and any one of
// them can be made to fail, as the C run-time does when memory runs out.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tests/double/call_hold.h"
#include "tests/double/heap_double.h"

// The linker's --wrap sends every malloc and free of the wrapped objects
// here; the real ones stay reachable under these names.
extern "C" void* __real_malloc(std::size_t size);
extern "C" void __real_free(void* block);

namespace tavrel::testing {
namespace {

std::atomic<long> liveBlocks{0};
// Which copy of the heap allocated a block: bumped in every child of a fork,
// with the count of the blocks allocated since.
std::atomic<uint32_t> heapGeneration{0};
std::atomic<long> liveBlocksMadeHere{0};
std::atomic<long> allocationsSinceArmed{0};
std::atomic<long> failAt{0};  // 0: none
std::atomic<bool> failFromThenOn{false};
std::atomic<long> failedAllocations{0};
std::atomic<long> liveMallocBlocks{0};
std::atomic<long> mallocsSinceArmed{0};
std::atomic<long> failMallocAt{0};  // 0: none

// The test double's own containers are not the module's: blocks allocated
// while a thread is exempt are neither counted nor failed. A header before
// each block says whether it was counted, so that its release matches, and
// how large it is.
thread_local int exemptions = 0;
constexpr std::size_t kHeader = 16;  // keeps the C run-time's alignment
constexpr unsigned char kFreshByte = 0xA5;
struct BlockHeader {
  uint32_t size;
  uint32_t generation;
  bool counted;
};
static_assert(sizeof(BlockHeader) <= kHeader, "the header fits");

// The hold after a free, guarded by holdMutex.
pthread_mutex_t holdMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t holdChanged = PTHREAD_COND_INITIALIZER;
std::atomic<std::size_t> heldSize{0};  // 0: none armed
bool freeHeld = false;

void HoldIfArmed(std::size_t size) {
  if (size == 0 || heldSize.load() != size) return;
  pthread_mutex_lock(&holdMutex);
  if (heldSize.load() == size) {
    heldSize = 0;
    freeHeld = true;
    pthread_cond_broadcast(&holdChanged);
    const timespec deadline = platform::ClockAfter(CLOCK_REALTIME, CallHold::kLimitMilliseconds);
    while (freeHeld) {
      if (pthread_cond_timedwait(&holdChanged, &holdMutex, &deadline) != 0) freeHeld = false;
    }
    pthread_cond_broadcast(&holdChanged);
  }
  pthread_mutex_unlock(&holdMutex);
}

void* Allocate(std::size_t size, bool mayFail) {
  const bool counted = exemptions == 0;
  const long nth = failAt.load();
  if (counted && mayFail && nth != 0) {
    const long ordinal = ++allocationsSinceArmed;
    if (ordinal == nth || (failFromThenOn.load() && ordinal > nth)) {
      ++failedAllocations;
      return nullptr;
    }
  }
  auto* raw = static_cast<unsigned char*>(__real_malloc(size + kHeader));
  if (raw == nullptr) return nullptr;
  const uint32_t generation = heapGeneration.load();
  *reinterpret_cast<BlockHeader*>(raw) =
      BlockHeader{static_cast<uint32_t>(size), generation, counted};
  if (counted) {
    ++liveBlocks;
    ++liveBlocksMadeHere;
    // Never zeros the module could take for written ones: a read of a block
    // before it was written gives the same wrong value in every run.
    std::memset(raw + kHeader, kFreshByte, size);
  }
  return raw + kHeader;
}

void Free(void* block) {
  if (block == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(block) - kHeader;
  const BlockHeader header = *reinterpret_cast<BlockHeader*>(raw);
  if (header.counted) {
    --liveBlocks;
    if (header.generation == heapGeneration.load()) --liveBlocksMadeHere;
  }
  __real_free(raw);
  if (header.counted) HoldIfArmed(header.size);
}

}  // namespace

long HeapDouble::LiveBlocks() { return liveBlocks.load(); }

long HeapDouble::LiveBlocksMadeHere() { return liveBlocksMadeHere.load(); }

// Registered before main: every child's heap is a generation of its own.
const int heapForkHandlers = pthread_atfork(nullptr, nullptr, [] {
  ++heapGeneration;
  liveBlocksMadeHere = 0;
});

HeapExemption::HeapExemption() { ++exemptions; }
HeapExemption::~HeapExemption() { --exemptions; }

long HeapDouble::LiveMallocBlocks() { return liveMallocBlocks.load(); }

void HeapDouble::FailMalloc(long nth) {
  mallocsSinceArmed = 0;
  failMallocAt = nth;
}

void HeapDouble::FailAllocation(long nth, bool fromThenOn) {
  allocationsSinceArmed = 0;
  failFromThenOn = fromThenOn;
  failAt = nth;
}

void HeapDouble::Clear() {
  failMallocAt = 0;
  mallocsSinceArmed = 0;
  failAt = 0;
  failFromThenOn = false;
  allocationsSinceArmed = 0;
  failedAllocations = 0;
}

long HeapDouble::FailedAllocations() { return failedAllocations.load(); }

void HeapDouble::HoldAfterFree(std::size_t bytes) { heldSize = bytes; }

bool HeapDouble::WaitUntilFreeHeld(unsigned milliseconds) {
  const timespec deadline = platform::ClockAfter(CLOCK_REALTIME, milliseconds);
  pthread_mutex_lock(&holdMutex);
  bool held = freeHeld;
  while (!held && pthread_cond_timedwait(&holdChanged, &holdMutex, &deadline) == 0) held = freeHeld;
  held = held || freeHeld;
  pthread_mutex_unlock(&holdMutex);
  return held;
}

void HeapDouble::ReleaseHeldFree() {
  pthread_mutex_lock(&holdMutex);
  heldSize = 0;
  freeHeld = false;
  pthread_cond_broadcast(&holdChanged);
  pthread_mutex_unlock(&holdMutex);
}

}  // namespace tavrel::testing

using tavrel::testing::Allocate;
using tavrel::testing::Free;

// Only the non-throwing forms, which the module and the kernel emulation use,
// are made to fail. The throwing forms serve the tests themselves; they are
// counted but never failed, and abort if the system itself runs out.
void* operator new(std::size_t size) {
  void* block = Allocate(size, false);
  if (block == nullptr) std::abort();
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, true);
}
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }

extern "C" void* __wrap_malloc(std::size_t size) {
  using namespace tavrel::testing;
  const long nth = failMallocAt.load();
  if (nth != 0 && ++mallocsSinceArmed == nth) {
    ++failedAllocations;
    return nullptr;
  }
  void* block = __real_malloc(size);
  if (block != nullptr) ++liveMallocBlocks;
  return block;
}

extern "C" void __wrap_free(void* block) {
  if (block != nullptr) --tavrel::testing::liveMallocBlocks;
  __real_free(block);
}
