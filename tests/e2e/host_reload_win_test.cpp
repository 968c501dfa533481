// A host that loads and unloads the module for as long as it runs, as a
// plugin host or a test runner does: every load must leave the process as it
// found it, its thread-local-storage slots, its private memory and its
// handles, however many times it comes and goes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/tavrel-top/module.h"

namespace tavrel::host {
namespace {

constexpr int kLoads = 2000;
// Every tenth load walks the whole lifecycle; the others only load and unload.
constexpr int kLifecycleEvery = 10;
// The first loads bring in the system DLLs the module imports, and some of
// those stay, with slots and heap of their own (under Wine ucrtbase.dll
// keeps a slot): the footprint is taken after them.
constexpr int kWarmUpLoads = 20;

// What the process holds that a load could leave behind.
struct Footprint {
  int freeTlsSlots = 0;
  size_t privateBytes = 0;
  size_t heapBytes = 0;
  bool heapsWalked = false;
  unsigned long handles = 0;
};

// The slots TlsAlloc still hands out: taken until it fails, then given back.
int FreeTlsSlots() {
  std::vector<DWORD> slots;
  slots.reserve(2048);
  for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) slots.push_back(slot);
  for (DWORD slot : slots) TlsFree(slot);
  return static_cast<int>(slots.size());
}

// The process's committed private memory, region by region, as VirtualQuery
// describes the address space: Wine (8.0) reports PrivateUsage of
// GetProcessMemoryInfo as 0.
size_t PrivateBytes() {
  size_t bytes = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const char* address = nullptr;
       VirtualQuery(address, &region, sizeof region) == sizeof region;) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) bytes += region.RegionSize;
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= address) break;
    address = next;
  }
  return bytes;
}

// The bytes of every block in use on every heap of the process, to the byte:
// a few bytes kept per load hide in pages already committed. False when a
// heap cannot be walked to its end: Wine (8.0) walks a heap that has grown a
// second region round in a circle, so a walk is cut off after far more
// blocks than this process has.
bool HeapBytesInUse(size_t* bytes) {
  constexpr size_t kMostBlocks = 1000000;
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  if (count == 0 || count > 64) return false;
  *bytes = 0;
  bool walked = true;
  for (DWORD i = 0; i < count && walked; ++i) {
    if (!HeapLock(heaps[i])) return false;
    PROCESS_HEAP_ENTRY entry = {};
    size_t blocks = 0;
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) *bytes += entry.cbData;
      if (++blocks == kMostBlocks) {
        walked = false;
        break;
      }
    }
    if (walked && GetLastError() != ERROR_NO_MORE_ITEMS) walked = false;
    HeapUnlock(heaps[i]);
  }
  return walked;
}

// The process's open handles: the system's count where it keeps one; Wine
// (8.0) reports 0, so there every handle value is tried, as the multiples
// of 4 they are, up to far beyond what this process opens.
unsigned long Handles() {
  DWORD reported = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &reported) && reported != 0) return reported;
  unsigned long open = 0;
  DWORD flags;
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
  }
  return open;
}

Footprint Measure() {
  Footprint footprint;
  footprint.freeTlsSlots = FreeTlsSlots();
  footprint.privateBytes = PrivateBytes();
  footprint.heapsWalked = HeapBytesInUse(&footprint.heapBytes);
  footprint.handles = Handles();
  return footprint;
}

// One load of the module by path, as tavrel-top loads it; with Init, Start,
// Stop and Uninit when `lifecycle` is set. False, with a failure recorded,
// when something went wrong.
bool LoadUseAndUnload(bool lifecycle) {
  top::ModuleApi module;
  std::string error;
  if (!top::LoadModule(top::DefaultModulePath(), &module, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  bool walked = true;
  if (lifecycle) {
    walked = module.Init() == 1 && module.Start() == 1;
    module.Stop();
    module.Uninit();
  }
  top::UnloadModule();
  EXPECT_TRUE(walked) << "Init or Start failed";
  // Nothing pins it: FreeLibrary took it out of the process, so that what it
  // left behind shows.
  const bool unloaded = GetModuleHandleW(L"tavrel.dll") == nullptr;
  EXPECT_TRUE(unloaded) << "the module stays loaded after FreeLibrary";
  return walked && unloaded;
}

TEST(HostReloadTest, TwoThousandLoadsLeaveTheProcessAsTheyFoundIt) {
  // Both footprints are taken right after a load with the lifecycle.
  for (int load = 1; load <= kWarmUpLoads; ++load) {
    ASSERT_TRUE(LoadUseAndUnload(load % kLifecycleEvery == 0));
  }
  Measure();  // its own first allocations, before the footprint
  const Footprint before = Measure();

  for (int load = 1; load <= kLoads; ++load) {
    ASSERT_TRUE(LoadUseAndUnload(load % kLifecycleEvery == 0)) << "at load " << load;
    // A slot lost per load would end the host before the last load: said
    // at once, before it does.
    if (load % 100 == 0) {
      ASSERT_EQ(FreeTlsSlots(), before.freeTlsSlots) << "free TLS slots after " << load << " loads";
    }
  }
  const Footprint after = Measure();
  std::printf(
      "free TLS slots %d, then %d; private bytes %zu, then %zu; heap bytes in use %zu, then %zu; "
      "handles %lu, then %lu\n",
      before.freeTlsSlots, after.freeTlsSlots, before.privateBytes, after.privateBytes,
      before.heapBytes, after.heapBytes, before.handles, after.handles);

  EXPECT_EQ(after.freeTlsSlots, before.freeTlsSlots);
  // No more than before the first load, not within a margin: anything kept
  // per load, however small, adds up over 2,000 loads.
  EXPECT_LE(after.privateBytes, before.privateBytes);
  ASSERT_TRUE(before.heapsWalked);
  EXPECT_TRUE(after.heapsWalked) << "a heap grew past what can be walked";
  EXPECT_EQ(after.heapBytes, before.heapBytes);
  EXPECT_EQ(after.handles, before.handles);

  // Still alive, and the module still works in it.
  ASSERT_TRUE(LoadUseAndUnload(true));
}

}  // namespace
}  // namespace tavrel::host
