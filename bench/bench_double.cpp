// The module's own cost, apart from the system's: the sampling cycle and the
// snapshot against the test double of the platform, which answers without a
// system call (BM_DoublePlatformCalls measures what its answers and the kernel
// emulation's handles do cost). Also the floors the snapshot is held against (one memcpy of the
// table, one stable sort of as many keys), the time the snapshot holds the
// monitor's lock, and resident memory across 10,000 cycles of the real
// sampling thread on the double's virtual clock.
//
// Linked like the unit tests: the double in place of the Linux layer, and the
// heap double (every malloc and free of the module goes through it, with
// -Wl,--wrap=malloc,--wrap=free), which adds a counter and a 16-byte header
// to each operator new.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/lock_watch.h"
#include "bench/resident_memory.h"
#include "bench/snapshot_beside_memcpy.h"
#include "include/tavrel.h"
#include "process/process_snapshot.h"
#include "process/process_update.h"
#include "tests/double/heap_double.h"
#include "tests/double/kernel_instruments.h"
#include "tests/double/system_double.h"
#include "tests/unit/table_records.h"
#include "win32/scoped_handle.h"

namespace {

using namespace tavrel;
using namespace tavrel::testing;
using tavrel::bench::ResidentKib;

constexpr int64_t kTotalDelta = 10000000;  // one second of one processor, 100-ns units

// Ids as a busy machine has them: spread out, not 1..n.
DWORD IdOf(int index) { return 300 + 7 * static_cast<DWORD>(index); }

ProcessScript Process(DWORD id) {
  ProcessScript process;
  process.id = id;
  process.hasModuleFileName = true;
  const std::string digits = std::to_string(id);
  process.moduleFileName =
      u"C:\\Program Files\\Vendor\\p" + std::u16string(digits.begin(), digits.end()) + u".exe";
  process.creationTime = 1000 + id;
  process.kernelTime = 10000 * id;
  process.userTime = 30000 * id;
  return process;
}

void ScriptMachine(int processes) {
  SystemDouble::Reset();
  for (int i = 0; i < processes; ++i) SystemDouble::AddProcess(Process(IdOf(i)));
}

// One cycle's table pass, as the sampling thread runs it (without a lock:
// no reader here).
void Cycle(TableCycle& cycle, ProcessTablePass& pass) {
  pass.RefreshProcessTable(cycle);
  pass.UpdateProcessUsage(cycle, kTotalDelta);
  cycle.Commit();
  cycle.Release();
}

void PerProcessCounters(benchmark::State& state, size_t processes) {
  state.SetComplexityN(static_cast<int64_t>(processes));
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["per_process"] =
      benchmark::Counter(static_cast<double>(processes),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- The computing cycle: refresh and update of the table ----------------

// A steady machine: every process already in the table.
void BM_DoubleCycle(benchmark::State& state) {
  ScriptMachine(static_cast<int>(state.range(0)));
  ProcessTable table;
  TableCycle cycle(table);
  ProcessTablePass ids;
  Cycle(cycle, ids);  // appends every process and looks up its path
  Cycle(cycle, ids);
  for (auto _ : state) Cycle(cycle, ids);
  PerProcessCounters(state, table.count());
}
BENCHMARK(BM_DoubleCycle)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// One process in a hundred replaced every cycle (its id given to a process
// created later): the cycle removes it, and the next one appends it again
// and looks up its path.
void BM_DoubleCycleChurn(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  ScriptMachine(processes);
  ProcessTable table;
  TableCycle cycle(table);
  ProcessTablePass ids;
  Cycle(cycle, ids);
  Cycle(cycle, ids);
  uint64_t generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++generation;
    for (int i = static_cast<int>(generation % 100); i < processes; i += 100) {
      ProcessScript process = Process(IdOf(i));
      process.creationTime += generation;
      SystemDouble::AddProcess(process);
    }
    state.ResumeTiming();
    Cycle(cycle, ids);
  }
  PerProcessCounters(state, table.count());
}
BENCHMARK(BM_DoubleCycleChurn)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// The platform calls of a steady cycle alone, made the way the cycle makes
// them: what the double and the kernel emulation cost, so that the rest of
// BM_DoubleCycle is the table's own work.
void BM_DoublePlatformCalls(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  ScriptMachine(processes);
  std::vector<DWORD> ids(static_cast<size_t>(processes) + 1024);
  for (auto _ : state) {
    DWORD bytes = 0;
    EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes);
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
      ScopedKernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, ids[i]));
      FILETIME creation, exit, kernel, user;
      benchmark::DoNotOptimize(GetProcessTimes(process.get(), &creation, &exit, &kernel, &user));
    }
  }
  PerProcessCounters(state, static_cast<size_t>(processes));
}
BENCHMARK(BM_DoublePlatformCalls)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// ---- GetProcessUsage: the snapshot ---------------------------------------

// Minor page faults of this process so far: the snapshot's blocks are large,
// and memory the C run-time has just taken from the system faults on first
// touch.
long MinorFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void FaultCounter(benchmark::State& state, long faultsBefore) {
  state.counters["page_faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - faultsBefore),
                                                     benchmark::Counter::kAvgIterations);
}

// The usage of the index-th process of a table as machines have them: 78 %
// idle, 20 % at a few percent, 2 % busier.
uint32_t UsageOf(size_t index) {
  const uint32_t spread = static_cast<uint32_t>(index) * 2654435761u >> 24;  // 0..255
  return spread < 200 ? 0 : spread < 250 ? spread % 5 : spread % 100;
}

// A table of `records` processes with paths, as the sampling thread leaves it.
class SnapshotTable {
 public:
  explicit SnapshotTable(int records) {
    InitializeCriticalSection(&lock);
    std::vector<ProcessUsageRecord> all(static_cast<size_t>(records));
    for (int i = 0; i < records; ++i) {
      ProcessUsageRecord& record = all[static_cast<size_t>(i)];
      std::memset(&record, 0, sizeof record);
      record.processId = IdOf(i);
      const std::string path = "/usr/lib/vendor/bin/p" + std::to_string(record.processId);
      for (size_t c = 0; c < path.size(); ++c) record.imagePath[c] = static_cast<char16_t>(path[c]);
      record.cpuUsage = UsageOf(static_cast<size_t>(i));
      record.lastCpuTime = 1000 * i;
    }
    AppendRecords(table, all.data(), all.size());
  }
  ~SnapshotTable() { DeleteCriticalSection(&lock); }

  ProcessTable table;
  CRITICAL_SECTION lock;
};

// The whole call, the host freeing the array after it; and, as the counter
// lock_held, the part of it during which the monitor's lock is held (in
// seconds: 24.8u is 24.8 us). page_faults counts the minor faults per call.
void BM_GetProcessUsage(benchmark::State& state) {
  SnapshotTable snapshot(static_cast<int>(state.range(0)));
  tavrel::bench::Reader();
  tavrel::bench::StartWatching();
  const long faults = MinorFaults();
  for (auto _ : state) {
    ProcessUsageRecord* array = nullptr;
    int32_t count = 0;
    // As the monitor takes it: prepared before the lock, copied under it.
    ProcessSnapshot taken;
    taken.Prepare(snapshot.table.CountHint());
    {
      CriticalSectionLock hold(&snapshot.lock);
      taken.Copy(snapshot.table);
    }
    taken.HandOut(&array, &count);
    benchmark::DoNotOptimize(array);
    ::operator delete(array);
  }
  FaultCounter(state, faults);
  state.counters["lock_held"] = benchmark::Counter(tavrel::bench::StopWatching().readerHeld,
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GetProcessUsage)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMicrosecond);

// The snapshot and its floor, one memcpy, in alternating order on one thread
// (bench/snapshot_beside_memcpy.h): their ratio from one run. The host's
// array comes from the C run-time's heap as it does in a host: the double's
// heap would fill each new block, a memset of the whole array.
void BM_SnapshotBesideMemcpy(benchmark::State& state) {
  SnapshotTable snapshot(static_cast<int>(state.range(0)));
  HeapExemption hostHeap;
  tavrel::bench::AlternateSnapshotAndMemcpy(state, snapshot.table, &snapshot.lock);
}
BENCHMARK(BM_SnapshotBesideMemcpy)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->ArgName("records")
    ->Unit(benchmark::kMicrosecond);

// Floor: one memcpy of the table's records into a block already in use.
void BM_FloorMemcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * sizeof(ProcessUsageRecord);
  std::vector<unsigned char> source(bytes, 1), target(bytes, 2);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FloorMemcpy)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMicrosecond);

// Floor: that memcpy, and one stable sort of as many 64-bit keys (refilled
// from an unsorted copy each time).
void BM_FloorMemcpyStableSort(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  const size_t bytes = records * sizeof(ProcessUsageRecord);
  std::vector<unsigned char> source(bytes, 1), target(bytes, 2);
  std::vector<uint64_t> unsorted(records), keys(records);
  for (size_t i = 0; i < records; ++i) {
    unsorted[i] = static_cast<uint64_t>(~UsageOf(i)) << 32 | i;
  }
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    std::memcpy(keys.data(), unsorted.data(), records * sizeof(uint64_t));
    std::stable_sort(keys.begin(), keys.end());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FloorMemcpyStableSort)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMicrosecond);

// ---- Readers during cycles -------------------------------------------------

// The module as a host drives it, at 10,000 processes of which 3,000 are new
// in every timed cycle (and end in the next, untimed, one), so that each
// timed cycle looks up 3,000 paths and each untimed one removes 3,000
// records. The lock is watched over both. A host thread asks for the
// CPU and memory figures without pause meanwhile, so that it meets every
// hold of the lock by the sampling thread (GetProcessUsage waits no longer:
// it takes the same lock, once, for its copy). Counters: the longest time the reader
// waited for the monitor's lock (reader_wait_max), the sampling thread's
// longest hold of it and its holds per cycle (cycle_hold_max,
// cycle_hold_per_cycle); the benchmark's time is one cycle's.
void BM_ReaderWait(benchmark::State& state) {
  constexpr int kStable = 7000;
  constexpr int kNew = 3000;
  ScriptMachine(kStable + kNew);
  SystemDouble::QueueTotals(1000000, 500000);
  SystemDouble::AdvanceEachQuery(40000000, 30000000);
  auto setNew = [](bool running, uint64_t generation) {
    for (int i = kStable; i < kStable + kNew; ++i) {
      ProcessScript process = Process(IdOf(i));
      process.creationTime += generation;
      if (!running) process.grantableAccess = 0;  // as good as gone: the update drops it
      SystemDouble::AddProcess(process);
    }
  };
  setNew(false, 0);
  if (Init() != 1 || Start() != 1 || !SystemDouble::RunCycles(2)) {
    state.SkipWithError("the module did not start");
    return;
  }
  double longestWait = 0, longestHold = 0, held = 0;
  long cycles = 0;
  uint64_t generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setNew(true, ++generation);
    std::atomic<bool> stop{false};
    std::thread reader([&stop] {
      tavrel::bench::Reader();
      HeapExemption exempt;
      while (!stop.load(std::memory_order_relaxed)) {
        int32_t usage[2] = {0, 0};
        GetCpuMemoryUsage(usage);
      }
    });
    tavrel::bench::StartWatching();
    state.ResumeTiming();
    const bool ran = SystemDouble::RunCycles(1);
    state.PauseTiming();
    setNew(false, generation);
    const bool dropped = SystemDouble::RunCycles(1);
    const tavrel::bench::LockFigures figures = tavrel::bench::StopWatching();
    stop = true;
    reader.join();
    state.ResumeTiming();
    if (!ran || !dropped) {
      state.SkipWithError("a cycle did not complete");
      break;
    }
    longestWait = std::max(longestWait, figures.longestReaderWait);
    longestHold = std::max(longestHold, figures.longestCycleHold);
    held += figures.cycleHeld;
    cycles += 2;
  }
  Stop();
  Uninit();
  state.counters["reader_wait_max"] = longestWait;
  state.counters["cycle_hold_max"] = longestHold;
  state.counters["cycle_hold_per_cycle"] = cycles > 0 ? held / static_cast<double>(cycles) : 0;
}
BENCHMARK(BM_ReaderWait)->Iterations(20)->Unit(benchmark::kMillisecond);

// ---- Resident memory over 10,000 cycles ------------------------------------

// The module as a host drives it: Init, Start, then 10,000 cycles of the
// sampling thread on the virtual clock, with 1,000 processes of which ten
// are replaced every cycle (eight ids reused by later processes, two ended
// and two new ones started), and one GetProcessUsage and one
// GetCpuMemoryUsage per cycle. Reports the resident set after 100 cycles, its
// largest value at every thousandth cycle after that, and at the end; and
// the module's heap blocks at both ends.
void BM_ResidentMemory(benchmark::State& state) {
  constexpr int kProcesses = 1000;
  constexpr int kCycles = 10000;
  constexpr int kWarmUp = 100;
  for (auto _ : state) {
    // The benchmark's own blocks and those this thread takes for the host
    // (the snapshots, freed at once) are not counted: the heap figures are
    // the sampling thread's, the table above all.
    HeapExemption exempt;
    ScriptMachine(kProcesses);
    SystemDouble::QueueTotals(1000000, 500000);
    SystemDouble::AdvanceEachQuery(40000000, 30000000);
    if (Init() != 1 || Start() != 1) {
      state.SkipWithError("the module did not start");
      break;
    }
    int nextIndex = kProcesses;
    std::vector<int> live(kProcesses);
    for (int i = 0; i < kProcesses; ++i) live[static_cast<size_t>(i)] = i;
    long startKib = 0, largestKib = 0, startBlocks = 0;
    std::string series;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
      for (int k = 0; k < 8; ++k) {
        ProcessScript process = Process(IdOf(live[static_cast<size_t>((cycle * 8 + k) % kProcesses)]));
        process.creationTime += static_cast<uint64_t>(cycle);
        SystemDouble::AddProcess(process);
      }
      for (int k = 0; k < 2; ++k) {
        int& slot = live[static_cast<size_t>((cycle * 131 + k * 17) % kProcesses)];
        SystemDouble::RemoveProcess(IdOf(slot));
        slot = nextIndex++;
        SystemDouble::AddProcess(Process(IdOf(slot)));
      }
      if (!SystemDouble::RunCycles(1)) {
        state.SkipWithError("a cycle did not complete");
        break;
      }
      ProcessUsageRecord* array = nullptr;
      int32_t count = 0;
      if (GetProcessUsage(&array, &count) == 1) ::operator delete(array);
      int32_t usage[2] = {0, 0};
      GetCpuMemoryUsage(usage);
      if (cycle == kWarmUp) {
        startKib = largestKib = ResidentKib();
        startBlocks = HeapDouble::LiveBlocks();
      } else if (cycle % 1000 == 0) {
        const long kib = ResidentKib();
        largestKib = std::max(largestKib, kib);
        series += (series.empty() ? "" : " ") + std::to_string(kib);
      }
    }
    const long endKib = ResidentKib();
    const long endBlocks = HeapDouble::LiveBlocks();
    Stop();
    Uninit();
    state.counters["rss_kib_at_100"] = static_cast<double>(startKib);
    state.counters["rss_kib_max"] = static_cast<double>(largestKib);
    state.counters["rss_kib_end"] = static_cast<double>(endKib);
    state.counters["rss_kib_growth"] = static_cast<double>(endKib - startKib);
    state.counters["heap_blocks_at_100"] = static_cast<double>(startBlocks);
    state.counters["heap_blocks_end"] = static_cast<double>(endBlocks);
    state.SetLabel("rss KiB every 1000 cycles: " + series);
  }
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// GetProcessUsage again, on a heap that no longer hands memory back to the
// system between calls: the C run-time told to keep what is freed
// (M_TRIM_THRESHOLD) and to serve every block from its heap
// (M_MMAP_THRESHOLD). What remains is the call's own work. Runs last: the
// settings hold for the rest of the process.
void BM_GetProcessUsageSettledHeap(benchmark::State& state) {
  static const bool settled = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 &&
                              mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
  if (!settled) {
    state.SkipWithError("mallopt refused");
    return;
  }
  BM_GetProcessUsage(state);
}
BENCHMARK(BM_GetProcessUsageSettledHeap)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
