// One full sampling cycle on the real system, against the floor: the
// machine's processes plus 100 or 1,000 sleeping children of this program.
//
// The module's cycle is what its sampling thread runs once a second, made of
// the real Linux layer (tavrel_code, tavrel_linux_layer): the processor
// query through the bound NtQuerySystemInformation (/proc/stat), then
// RefreshProcessTable and UpdateProcessUsage (a listing of /proc, and
// /proc/<pid>/stat of every process). The floor is bench/floor.c.
//
// The load of a shared machine comes and goes, so the two are measured in
// pairs: every iteration of BM_ModuleAndFloor runs one module cycle and one
// floor cycle, in alternating order, and times each on this thread's CPU
// clock. Its counters are the CPU time of each per cycle, per process, and
// their ratio; the benchmark's own time is the pair's. By default every
// benchmark runs five times and the medians are shown.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <thread>

#include <vector>

#include "bench/floor.h"
#include "bench/lock_watch.h"
#include "bench/sleepers.h"
#include "include/tavrel.h"
#include "monitor/usage_monitor.h"
#include "process/process_update.h"

namespace {

using namespace tavrel;

constexpr int64_t kTotalDelta = 10000000;

// The sleeping children of this program; as many as the running benchmark asks.
class Children {
 public:
  ~Children() { Resize(0); }
  // Ends the first `count` children and starts as many new ones.
  bool Replace(int count) {
    if (static_cast<size_t>(count) > pids_.size()) return false;
    SleepersStop(pids_.data(), count);
    return SleepersStart(count, pids_.data()) == count;
  }
  bool Resize(int count) {
    if (static_cast<size_t>(count) == pids_.size()) return true;
    SleepersStop(pids_.data(), static_cast<int>(pids_.size()));
    pids_.assign(static_cast<size_t>(count), 0);
    const int started = SleepersStart(count, pids_.data());
    pids_.resize(static_cast<size_t>(started));
    return started == count;
  }

 private:
  std::vector<pid_t> pids_;
};
Children children;

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What the module's sampling thread does in one computing cycle.
class ModuleCycle {
 public:
  ModuleCycle() {
    query_ = EntryPoints::HoldNtQuerySystemInformation(&ntdll_);
    if (ntdll_) binding_ = BindProcessorQuery(ntdll_.get());
    processors_ = CountProcessors();
  }
  ModuleCycle(const ModuleCycle&) = delete;
  ModuleCycle& operator=(const ModuleCycle&) = delete;

  bool bound() const { return query_ != nullptr; }
  size_t processes() const { return table_.count(); }

  void Run() {
    uint64_t total = 0;
    uint64_t idle = 0;
    QueryProcessorTimes(query_, binding_, processors_, buffer_, idleBaseline_, &total, &idle);
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(idle);
    pass_.RefreshProcessTable(table_);
    pass_.UpdateProcessUsage(table_, kTotalDelta);
    pass_.Apply(table_);
    pass_.Release();
  }

 private:
  ScopedLibrary ntdll_;
  EntryPoints::NtQuerySystemInformationFunction query_ = nullptr;
  ProcessorQueryBinding binding_;
  int processors_ = 1;
  ProcessorQueryBuffer buffer_;
  IdleBaseline idleBaseline_;
  ProcessTable table_;
  ProcessTablePass pass_;
};

void BM_ModuleAndFloor(benchmark::State& state) {
  if (!children.Resize(static_cast<int>(state.range(0)))) {
    state.SkipWithError("cannot start the children");
    return;
  }
  ModuleCycle module;
  if (!module.bound()) {
    state.SkipWithError("no NtQuerySystemInformation");
    return;
  }
  FloorCycle floor;
  // The first module cycle appends every process and looks up its path;
  // a few more of each settle the kernel's caches for the children.
  for (int i = 0; i < 3; ++i) {
    module.Run();
    FloorRunCycle(&floor);
  }
  double moduleSeconds = 0, floorSeconds = 0;
  bool moduleFirst = true;
  for (auto _ : state) {
    for (int half = 0; half < 2; ++half) {
      const double start = ThreadCpuSeconds();
      if (moduleFirst == (half == 0)) {
        module.Run();
        moduleSeconds += ThreadCpuSeconds() - start;
      } else {
        FloorRunCycle(&floor);
        benchmark::DoNotOptimize(floor);
        floorSeconds += ThreadCpuSeconds() - start;
      }
    }
    moduleFirst = !moduleFirst;
  }
  const double cycles = static_cast<double>(state.iterations());
  const double moduleMs = moduleSeconds * 1e3 / cycles;
  const double floorMs = floorSeconds * 1e3 / cycles;
  state.counters["module_ms"] = moduleMs;
  state.counters["floor_ms"] = floorMs;
  state.counters["module_us_per_process"] = moduleMs * 1e3 / static_cast<double>(module.processes());
  state.counters["floor_us_per_process"] = floorMs * 1e3 / static_cast<double>(floor.processes);
  state.counters["ratio"] = moduleMs / floorMs;
  state.counters["processes"] = static_cast<double>(module.processes());
}
BENCHMARK(BM_ModuleAndFloor)
    ->Arg(100)
    ->Arg(1000)
    ->ArgName("children")
    ->Unit(benchmark::kMicrosecond);

// Readers while the module's sampling thread runs for real, once a second,
// over the machine's processes and 1,000 sleeping children, 300 of which are
// replaced by new ones before every cycle (so that each cycle looks up 300
// paths and removes 300 records). A host thread asks for the CPU and memory
// figures without pause, so that it meets every hold of the lock by the
// sampling thread. Counters as BM_ReaderWait's of tavrel_bench_double; the
// benchmark's time is one second, one cycle.
void BM_ReaderWaitLinux(benchmark::State& state) {
  constexpr int kReplaced = 300;
  if (!children.Resize(static_cast<int>(state.range(0)))) {
    state.SkipWithError("cannot start the children");
    return;
  }
  if (Init() != 1 || Start() != 1) {
    state.SkipWithError("the module did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the table fills
  std::atomic<bool> stop{false};
  std::thread reader([&stop] {
    tavrel::bench::Reader();
    while (!stop.load(std::memory_order_relaxed)) {
      int32_t usage[2] = {0, 0};
      GetCpuMemoryUsage(usage);
    }
  });
  tavrel::bench::StartWatching();
  for (auto _ : state) {
    children.Replace(kReplaced);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const tavrel::bench::LockFigures figures = tavrel::bench::StopWatching();
  stop = true;
  reader.join();
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  if (GetProcessUsage(&array, &count) == 1) ::operator delete(array);
  Stop();
  Uninit();
  state.counters["processes"] = count;
  state.counters["reader_wait_max"] = figures.longestReaderWait;
  state.counters["cycle_hold_max"] = figures.longestCycleHold;
  state.counters["cycle_hold_per_cycle"] =
      figures.cycleHolds > 0 ? figures.cycleHeld / static_cast<double>(figures.cycleHolds) : 0;
  state.counters["cycles"] = static_cast<double>(figures.cycleHolds);
}
BENCHMARK(BM_ReaderWaitLinux)
    ->Arg(1000)
    ->ArgName("children")
    ->Iterations(10)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One listing of /proc through the Linux layer, as the cycle's enumeration
// makes it. Above 1,024 processes a cycle makes two: the first into 1,024 ids
// on the stack, found too small, then one into room enough.
void BM_ListProcesses(benchmark::State& state) {
  if (!children.Resize(static_cast<int>(state.range(0)))) {
    state.SkipWithError("cannot start the children");
    return;
  }
  std::vector<DWORD> ids(1 << 16);
  DWORD bytes = 0;
  for (auto _ : state) {
    EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["processes"] = static_cast<double>(bytes / sizeof(DWORD));
}
BENCHMARK(BM_ListProcesses)
    ->Arg(100)
    ->Arg(1000)
    ->ArgName("children")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // By default five runs of each and their medians; flags given on the
  // command line come later and win.
  std::vector<char*> arguments = {argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char aggregates[] = "--benchmark_display_aggregates_only=true";
  arguments.insert(arguments.end(), {repetitions, aggregates});
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
