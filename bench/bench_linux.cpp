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
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/floor.h"
#include "bench/lock_watch.h"
#include "bench/read_file.h"
#include "bench/sleepers.h"
#include "bench/snapshot_beside_memcpy.h"
#include "imagepath/image_path.h"
#include "include/tavrel.h"
#include "monitor/usage_monitor.h"
#include "process/process_update.h"

namespace {

using namespace tavrel;

constexpr int64_t kTotalDelta = 10000000;

// The sleeping children of this program; as many as the running benchmark
// asks, started by fork (children of this program that wait) or by
// posix_spawn (/bin/sleep).
class Children {
 public:
  ~Children() { Resize(0); }
  // Ends the first `count` children and starts as many new ones.
  bool Replace(int count) {
    if (static_cast<size_t>(count) > pids_.size()) return false;
    SleepersStop(pids_.data(), count);
    return Start(count, pids_.data()) == count;
  }
  bool Resize(int count, bool spawn = false) {
    if (static_cast<size_t>(count) == pids_.size() && spawn == spawn_) return true;
    SleepersStop(pids_.data(), static_cast<int>(pids_.size()));
    spawn_ = spawn;
    pids_.assign(static_cast<size_t>(count), 0);
    const int started = Start(count, pids_.data());
    pids_.resize(static_cast<size_t>(started));
    return started == count;
  }

 private:
  int Start(int count, pid_t* pids) const {
    return spawn_ ? SleepersSpawn(count, pids) : SleepersStart(count, pids);
  }

  std::vector<pid_t> pids_;
  bool spawn_ = false;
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
  const ProcessTable& table() const { return table_; }

  void Run() {
    uint64_t total = 0;
    uint64_t idle = 0;
    QueryProcessorTimes(query_, binding_, processors_, buffer_, baseline_, &total, &idle);
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(idle);
    pass_.RefreshProcessTable(cycle_);
    pass_.UpdateProcessUsage(cycle_, kTotalDelta);
    cycle_.Commit();
    cycle_.Release();
  }

 private:
  ScopedLibrary ntdll_;
  EntryPoints::NtQuerySystemInformationFunction query_ = nullptr;
  ProcessorQueryBinding binding_;
  int processors_ = 1;
  ProcessorQueryBuffer buffer_;
  ProcessorBaseline baseline_;
  ProcessTable table_;
  TableCycle cycle_{table_};
  ProcessTablePass pass_;
};

// Every iteration runs one module cycle and one floor cycle, in alternating
// order, and adds the time each took, as `clock` reads it, to its sum.
template <typename Clock>
void AlternateCycles(benchmark::State& state, ModuleCycle& module, FloorCycle& floor, Clock clock,
                     double* moduleTime, double* floorTime) {
  bool moduleFirst = true;
  for (auto _ : state) {
    for (int half = 0; half < 2; ++half) {
      const double start = clock();
      if (moduleFirst == (half == 0)) {
        module.Run();
        *moduleTime += clock() - start;
      } else {
        FloorRunCycle(&floor);
        benchmark::DoNotOptimize(floor);
        *floorTime += clock() - start;
      }
    }
    moduleFirst = !moduleFirst;
  }
}

// The benchmark's children, and the cycles that come before the measured
// ones: the first module cycle appends every process and looks up its path;
// a few more of each settle the kernel's caches for the children. False,
// the benchmark skipped, when either cannot run.
bool PrepareCycles(benchmark::State& state, ModuleCycle& module, FloorCycle* floor,
                   bool spawn = false) {
  if (!children.Resize(static_cast<int>(state.range(0)), spawn)) {
    state.SkipWithError("cannot start the children");
    return false;
  }
  if (!module.bound()) {
    state.SkipWithError("no NtQuerySystemInformation");
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    module.Run();
    FloorRunCycle(floor);
  }
  return true;
}

void BM_ModuleAndFloor(benchmark::State& state) {
  ModuleCycle module;
  FloorCycle floor;
  // Children by posix_spawn, as a host starts programs.
  if (!PrepareCycles(state, module, &floor, true)) return;
  double moduleSeconds = 0, floorSeconds = 0;
  AlternateCycles(state, module, floor, ThreadCpuSeconds, &moduleSeconds, &floorSeconds);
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
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(1800)
    ->Arg(9750)
    ->ArgName("children")
    ->Unit(benchmark::kMicrosecond);

// GetProcessUsage's snapshot of a table the real layer filled, beside its
// floor, one memcpy of as many records, in alternating order on one thread
// (bench/snapshot_beside_memcpy.h).
void BM_SnapshotBesideMemcpyLinux(benchmark::State& state) {
  ModuleCycle module;
  FloorCycle floor;
  if (!PrepareCycles(state, module, &floor, true)) return;
  CRITICAL_SECTION lock;
  InitializeCriticalSection(&lock);
  tavrel::bench::AlternateSnapshotAndMemcpy(state, module.table(), &lock);
  DeleteCriticalSection(&lock);
}
BENCHMARK(BM_SnapshotBesideMemcpyLinux)
    ->Arg(0)
    ->Arg(1800)
    ->Arg(9750)
    ->ArgName("children")
    ->Unit(benchmark::kMicrosecond);

// The module sampling for real among `count` children of this program,
// once its table has filled; false, with the benchmark skipped, when the
// children or the module could not start.
bool StartModuleAmong(benchmark::State& state, int count, bool spawn) {
  if (!children.Resize(count, spawn)) {
    state.SkipWithError("cannot start the children");
    return false;
  }
  if (Init() != 1 || Start() != 1) {
    state.SkipWithError("the module did not start");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the table fills
  return true;
}

// Stops and destroys the module; the records its table held last.
int32_t StopModule() {
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  if (GetProcessUsage(&array, &count) == 1) ::operator delete(array);
  Stop();
  Uninit();
  return count;
}

// Readers while the module's sampling thread runs for real, once a second,
// over the machine's processes and 1,000 sleeping children, 300 of which are
// replaced by new ones before every cycle (so that each cycle looks up 300
// paths and removes 300 records). A host thread asks for the CPU and memory
// figures without pause, so that it meets every hold of the lock by the
// sampling thread. Counters as BM_ReaderWait's of tavrel_bench_double; the
// benchmark's time is one second, one cycle. spawn:0 starts the children with
// fork, which runs this process's fork handlers, the module's among them;
// spawn:1 with posix_spawn, which runs none.
void BM_ReaderWaitLinux(benchmark::State& state) {
  constexpr int kReplaced = 300;
  if (!StartModuleAmong(state, static_cast<int>(state.range(0)), state.range(1) != 0)) return;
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
  state.counters["processes"] = StopModule();
  state.counters["reader_wait_max"] = figures.longestReaderWait;
  state.counters["cycle_hold_max"] = figures.longestCycleHold;
  state.counters["cycle_hold_per_cycle"] =
      figures.cycleHolds > 0 ? figures.cycleHeld / static_cast<double>(figures.cycleHolds) : 0;
  state.counters["cycles"] = static_cast<double>(figures.cycleHolds);
}
BENCHMARK(BM_ReaderWaitLinux)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->ArgNames({"children", "spawn"})
    ->Iterations(10)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// One fork of this process, whose child ends at once, reaped. Its length in
// milliseconds, or -1 when the fork failed.
double ForkAndReap() {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child < 0) return -1;
  const double forked = MillisecondsSince(start);
  waitpid(child, nullptr, 0);
  return forked;
}

// Memory of the host's own, touched so that every fork copies its page
// tables: a host of that size forks as slowly as a real one.
class HostMemory {
 public:
  explicit HostMemory(size_t bytes) : bytes_(bytes) {
    if (bytes_ == 0) return;
    block_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block_ == MAP_FAILED) {
      block_ = nullptr;
      return;
    }
    std::memset(block_, 1, bytes_);
  }
  ~HostMemory() {
    if (block_ != nullptr) munmap(block_, bytes_);
  }
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;
  bool held() const { return bytes_ == 0 || block_ != nullptr; }

 private:
  size_t bytes_;
  void* block_ = nullptr;
};

// One host thread that makes two calls in turn until told to stop, each
// timed on the steady clock: the longest of each, and the page faults each
// took in all (a write to a page that a fork has write-protected faults, and
// waits for the fork). The same thread, the same stack and the same turns
// of the scheduler serve both, so that whatever the system makes any thread
// wait for meets both alike. The first rounds are not timed: they touch the
// thread's stack and bind what the calls call for the first time, which a
// fork meanwhile would make the first call wait for. The lock watch counts
// the thread as a reader.
class AlternatingReader {
 public:
  template <typename First, typename Second>
  AlternatingReader(First first, Second second)
      : thread_([this, first, second] {
          tavrel::bench::Reader();
          for (int round = 0; round < 100; ++round) {
            first();
            second();
          }
          warm_ = true;
          double longestFirst = 0;
          double longestSecond = 0;
          rusage before, between, after;
          while (!stop_.load(std::memory_order_relaxed)) {
            getrusage(RUSAGE_THREAD, &before);
            auto start = std::chrono::steady_clock::now();
            first();
            longestFirst = std::max(longestFirst, MillisecondsSince(start));
            getrusage(RUSAGE_THREAD, &between);
            start = std::chrono::steady_clock::now();
            second();
            longestSecond = std::max(longestSecond, MillisecondsSince(start));
            getrusage(RUSAGE_THREAD, &after);
            faults_[0] += between.ru_minflt - before.ru_minflt;
            faults_[1] += after.ru_minflt - between.ru_minflt;
          }
          longest_[0] = longestFirst;
          longest_[1] = longestSecond;
        }) {}
  void WaitUntilWarm() const {
    while (!warm_.load()) std::this_thread::yield();
  }
  // Stops the reader; the longest call of each, in milliseconds.
  void Stop(double* first, double* second) {
    stop_ = true;
    thread_.join();
    *first = longest_[0];
    *second = longest_[1];
  }
  // Once stopped: the page faults of each call, in all.
  long Faults(int call) const { return faults_[call]; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> warm_{false};
  double longest_[2] = {0, 0};
  long faults_[2] = {0, 0};
  std::thread thread_;
};

// A host thread that forks back to back while sampling runs, and another
// that asks the module for the CPU and memory figures and, in turn, reads
// /proc/meminfo itself to its end into a buffer on its stack as large as the
// memory query's own: the control, the system's part of the same answer. Forking
// write-protects the host's memory, and a thread that writes to it (its own
// stack among it) meanwhile waits for the kernel to finish the fork, with or
// without the module: the control's longest call is that floor. host_mib:
// memory the host holds (touched), which a fork copies the page tables of.
// Counters in milliseconds: the longest call of each, the module's longest
// lock wait (bench/lock_watch.h), the longest fork; and each call's page
// faults a fork.
void BM_ReaderWhileHostForks(benchmark::State& state) {
  HostMemory memory(static_cast<size_t>(state.range(0)) << 20);
  if (!memory.held()) {
    state.SkipWithError("no memory for the host");
    return;
  }
  if (Init() != 1 || Start() != 1) {
    state.SkipWithError("the module did not start");
    return;
  }
  // Past the first filling of the table, whose path lookups keep the
  // sampling thread busy for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  tavrel::bench::StartWatching();
  AlternatingReader reader(
      [] {
        int32_t usage[2] = {0, 0};
        GetCpuMemoryUsage(usage);
        benchmark::DoNotOptimize(usage);
      },
      [] {
        // Read to its end, as the memory query reads it.
        char text[8192];
        const int file = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
        size_t held = 0;
        for (ssize_t count = 1; file >= 0 && count > 0 && held < sizeof text; held += count) {
          count = std::max<ssize_t>(read(file, text + held, sizeof text - held), 0);
        }
        if (file >= 0) close(file);
        benchmark::DoNotOptimize(text[held > 0 ? held - 1 : 0]);
      });
  reader.WaitUntilWarm();
  double longestFork = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    const double forked = ForkAndReap();
    if (forked < 0) ++failed;
    longestFork = std::max(longestFork, forked);
  }
  double moduleLongest = 0;
  double floorLongest = 0;
  reader.Stop(&moduleLongest, &floorLongest);
  const tavrel::bench::LockFigures figures = tavrel::bench::StopWatching();
  Stop();
  Uninit();
  if (failed > 0) state.SkipWithError("a fork failed");
  state.counters["reader_wait_max_ms"] = moduleLongest;
  state.counters["floor_reader_max_ms"] = floorLongest;
  const double forks = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["reader_faults_per_fork"] = static_cast<double>(reader.Faults(0)) / forks;
  state.counters["floor_faults_per_fork"] = static_cast<double>(reader.Faults(1)) / forks;
  state.counters["lock_wait_max_ms"] = figures.longestReaderWait * 1e3;
  state.counters["fork_max_ms"] = longestFork;
  state.counters["forks_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Ten runs of 200 forks each: a run's longest wait varies with the load.
BENCHMARK(BM_ReaderWhileHostForks)
    ->Arg(0)
    ->Arg(1024)
    ->ArgName("host_mib")
    ->Iterations(200)
    ->Repetitions(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The module's cycle and the floor's, in wall time on one thread, while
// another thread of the host forks back to back: what a host's forks cost
// the sampling. Over the machine's processes and 1,000 or 10,000 sleeping
// children.
// Counters as BM_ModuleAndFloor's, in wall time, and the forks a second.
void BM_CycleWhileHostForks(benchmark::State& state) {
  ModuleCycle module;
  FloorCycle floor;
  if (!PrepareCycles(state, module, &floor)) return;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> forks{0};
  std::thread forker([&stop, &forks] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (ForkAndReap() >= 0) forks.fetch_add(1, std::memory_order_relaxed);
    }
  });
  double moduleMs = 0, floorMs = 0;
  const auto began = std::chrono::steady_clock::now();
  AlternateCycles(
      state, module, floor, [began] { return MillisecondsSince(began); }, &moduleMs, &floorMs);
  const double seconds = MillisecondsSince(began) / 1e3;
  stop = true;
  forker.join();
  const double cycles = static_cast<double>(state.iterations());
  state.counters["module_ms"] = moduleMs / cycles;
  state.counters["floor_ms"] = floorMs / cycles;
  state.counters["ratio"] = moduleMs / floorMs;
  state.counters["forks_per_second"] = static_cast<double>(forks.load()) / seconds;
  state.counters["processes"] = static_cast<double>(module.processes());
}
BENCHMARK(BM_CycleWhileHostForks)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("children")
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The CPU query while another host thread takes snapshots without pause: the
// module's sampling thread runs for real, once a second, over the machine's
// processes and the children, started by posix_spawn (9,750: about 10,000
// processes). One thread
// calls GetProcessUsage and frees each array; another calls
// GetCpuMemoryUsage without pause and times each call; a third, the
// control, makes the same system call (GlobalMemoryStatusEx) under a lock
// of its own, timed the same way, so that what the machine's load and the
// system call cost shows in both. Counters: the longest call of each, in
// seconds, their difference, the calls of each over a millisecond, and the
// snapshots taken per second.
void BM_CpuQueryBesideSnapshots(benchmark::State& state) {
  if (!StartModuleAmong(state, static_cast<int>(state.range(0)), true)) return;
  std::atomic<bool> stop{false};
  std::atomic<long> snapshots{0};
  using Clock = std::chrono::steady_clock;
  struct Calls {
    double longest = 0;
    long overOneMillisecond = 0;
  };
  auto timed = [&stop](auto call) {
    Calls calls;
    while (!stop.load(std::memory_order_relaxed)) {
      const auto start = Clock::now();
      call();
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      calls.longest = std::max(calls.longest, took);
      if (took > 1e-3) ++calls.overOneMillisecond;
    }
    return calls;
  };
  std::thread snapshotter([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      ProcessUsageRecord* array = nullptr;
      int32_t count = 0;
      if (GetProcessUsage(&array, &count) == 1) ::operator delete(array);
      snapshots.fetch_add(1, std::memory_order_relaxed);
    }
  });
  Calls cpuQueryCalls;
  Calls controlCalls;
  std::thread cpuQuery([&] {
    cpuQueryCalls = timed([] {
      int32_t usage[2] = {0, 0};
      GetCpuMemoryUsage(usage);
      benchmark::DoNotOptimize(usage);
    });
  });
  std::thread control([&] {
    CRITICAL_SECTION own;
    InitializeCriticalSection(&own);
    controlCalls = timed([&own] {
      MEMORYSTATUSEX memory;
      std::memset(&memory, 0, sizeof memory);
      memory.dwLength = sizeof memory;
      EnterCriticalSection(&own);
      GlobalMemoryStatusEx(&memory);
      LeaveCriticalSection(&own);
      benchmark::DoNotOptimize(memory);
    });
    DeleteCriticalSection(&own);
  });
  const auto start = Clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  snapshotter.join();
  cpuQuery.join();
  control.join();
  state.counters["processes"] = StopModule();
  state.counters["cpu_query_max"] = cpuQueryCalls.longest;
  state.counters["control_max"] = controlCalls.longest;
  state.counters["beyond_control"] = cpuQueryCalls.longest - controlCalls.longest;
  state.counters["cpu_query_over_1ms"] = static_cast<double>(cpuQueryCalls.overOneMillisecond);
  state.counters["control_over_1ms"] = static_cast<double>(controlCalls.overOneMillisecond);
  state.counters["snapshots_per_s"] = static_cast<double>(snapshots.load()) / seconds;
}
BENCHMARK(BM_CpuQueryBesideSnapshots)
    ->Arg(9750)
    ->ArgName("children")
    ->Iterations(20)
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

// One path lookup, as a cycle makes it for a new process or a retry: every
// process of the machine in turn, the time per lookup. What a cycle's retry
// time buys.
void BM_LookUpPath(benchmark::State& state) {
  if (!children.Resize(static_cast<int>(state.range(0)))) {
    state.SkipWithError("cannot start the children");
    return;
  }
  std::vector<DWORD> ids(1 << 16);
  DWORD bytes = 0;
  EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes);
  ids.resize(bytes / sizeof(DWORD));
  WCHAR path[TAVREL_IMAGE_PATH_LENGTH];
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ResolveImagePath(ids[next], path, TAVREL_IMAGE_PATH_LENGTH));
    next = (next + 1) % ids.size();
  }
  state.counters["processes"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_LookUpPath)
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
