// The exported lifecycle: Init, Start, Stop, Uninit in every state, what
// Start acquires and releases, and what survives a Stop.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <vector>
#include <thread>

#include "process/process_table.h"
#include "tests/double/call_hold.h"
#include "tests/unit/fork_stepper.h"
#include "tests/unit/module_fixture.h"

namespace tavrel::testing {
namespace {

using platform::GetKernelStats;
using platform::ObjectKind;

TEST_F(ModuleTest, WithoutMonitorOnlyInitAndFnTavrelAct) {
  int32_t usage[2] = {7, 7};
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(GetCpuMemoryUsage(usage), 0);
  EXPECT_EQ(usage[0], 7);
  EXPECT_EQ(usage[1], 7);
  Stop();
  Uninit();
  EXPECT_EQ(fnTavrel(), 42);
  EXPECT_EQ(GetKernelStats().Created(ObjectKind::Thread), 0);
  EXPECT_EQ(GetKernelStats().libraryLoads, 0);

  EXPECT_EQ(Init(), 1);
  EXPECT_EQ(GetCpuMemoryUsage(usage), 1);
}

TEST_F(ModuleTest, StoppedMonitorAnswersAndStartsOnRequest) {
  ASSERT_EQ(Init(), 1);
  int32_t usage[2] = {7, 7};
  EXPECT_EQ(GetCpuMemoryUsage(usage), 1);
  EXPECT_EQ(usage[0], 0);   // nothing sampled yet
  EXPECT_EQ(usage[1], 50);  // measured at the call: 4 of 8 GiB in use
  Stop();                   // no effect on a monitor that never ran
  ExpectNothingHeld();
  EXPECT_EQ(Init(), 1);
  EXPECT_EQ(fnTavrel(), 42);

  EXPECT_EQ(Start(), 1);
  EXPECT_EQ(GetKernelStats().runningThreads, 1);
  Stop();
  Stop();
  ExpectNothingHeld();

  Uninit();
  EXPECT_EQ(GetCpuMemoryUsage(usage), 0);
  Uninit();
  EXPECT_EQ(fnTavrel(), 42);
}

TEST_F(ModuleTest, RunningMonitorKeepsOneThreadAndTwoEvents) {
  SystemDouble::QueueTotals(1000, 900);
  SystemDouble::QueueTotals(2000, 1400);
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(SystemDouble::RunCycles(2));
  EXPECT_EQ(Cpu(), 50);

  EXPECT_EQ(Init(), 1);   // the running monitor stays as it was
  EXPECT_EQ(Start(), 1);  // runs already
  EXPECT_EQ(Cpu(), 50);
  const auto stats = GetKernelStats();
  EXPECT_EQ(stats.Created(ObjectKind::Thread), 1);
  EXPECT_EQ(stats.Created(ObjectKind::Event), 2);  // the stop signal, the lock's
  EXPECT_EQ(stats.libraryLoads, 1);
  EXPECT_EQ(stats.runningThreads, 1);
  EXPECT_EQ(fnTavrel(), 42);

  Stop();
  ExpectNothingHeld();
  EXPECT_EQ(Cpu(), 50);  // the last figure stays readable
}

TEST_F(ModuleTest, StartWhileRunningReadsTheProcessorCountAgain) {
  // Eight busy processors come online beyond the 32 the query has room for.
  // A Start that reads the count again makes room before the next query,
  // which then answers at once, and the eight are counted from their second
  // reading.
  constexpr int kBefore = 32;
  constexpr int kAfter = 40;
  auto sample = [](uint64_t time) {
    std::vector<ProcessorRecord> records(kAfter, ProcessorRecord{time, time, 0});
    for (int i = kBefore; i < kAfter; ++i) records[i] = ProcessorRecord{0, 0, time};
    return records;
  };
  SystemDouble::SetProcessorCount(kBefore);
  SystemDouble::QueueSample(sample(1000).data(), kBefore);
  SystemDouble::QueueSample(sample(2000).data(), kBefore);
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(SystemDouble::RunCycles(2));
  EXPECT_EQ(Cpu(), 0);

  SystemDouble::SetProcessorCount(kAfter);
  SystemDouble::QueueSample(sample(3000).data(), kAfter);
  SystemDouble::QueueSample(sample(4000).data(), kAfter);
  EXPECT_EQ(Start(), 1);
  const int queries = SystemDouble::ProcessorQueryCount();
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  ASSERT_EQ(SystemDouble::ProcessorQueryCount(), queries + 1);
  EXPECT_EQ(SystemDouble::ProcessorQueryAt(queries).length, kAfter * 48u);
  EXPECT_EQ(Cpu(), 0);
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  EXPECT_EQ(Cpu(), 20);  // 8 of 40
  EXPECT_EQ(GetKernelStats().Created(ObjectKind::Thread), 1);
}

TEST_F(ModuleTest, UninitOfRunningMonitorStopsItFirst) {
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(Start(), 1);
  Uninit();
  ExpectNothingHeld();
  int32_t usage[2] = {7, 7};
  EXPECT_EQ(GetCpuMemoryUsage(usage), 0);
  EXPECT_EQ(usage[0], 7);
}

TEST_F(ModuleTest, StartFailingAtAnyStepHoldsNothingAndCanBeRetried) {
  const Call steps[] = {Call::LoadLibraryW, Call::GetProcAddress, Call::CreateEventW,
                        Call::_beginthreadex};
  ASSERT_EQ(Init(), 1);
  for (Call step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    SystemDouble::FailCall(step);
    EXPECT_EQ(Start(), 0);
    ExpectNothingHeld();
    EXPECT_EQ(Start(), 1);
    EXPECT_EQ(GetKernelStats().runningThreads, 1);
    Stop();
    ExpectNothingHeld();
  }
}

TEST_F(ModuleTest, RestartBindsAnewAndContinuesFromTheOldBaseline) {
  SystemDouble::QueueTotals(1000, 900);
  SystemDouble::QueueTotals(2000, 1400);  // 500 of 1000 busy
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(Start(), 1);
  const long lookupsOfOneStart = GetKernelStats().entryPointLookups;
  ASSERT_TRUE(SystemDouble::RunCycles(2));
  Stop();
  EXPECT_EQ(Cpu(), 50);

  // The pause is averaged into the first cycle after the restart: no new
  // baseline is laid.
  SystemDouble::QueueTotals(3000, 2150);  // 250 of 1000 busy since the last sample
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  EXPECT_EQ(Cpu(), 25);
  const auto stats = GetKernelStats();
  EXPECT_EQ(stats.libraryLoads, 2);
  EXPECT_EQ(stats.entryPointLookups, 2 * lookupsOfOneStart);
  EXPECT_EQ(stats.Created(ObjectKind::Event), 4);
  EXPECT_EQ(stats.Created(ObjectKind::Thread), 2);
}

TEST_F(ModuleTest, InitWithoutMemoryCreatesNothingAndCanBeRetried) {
  const long blocksBefore = HeapDouble::LiveBlocks();
  HeapDouble::FailAllocation(1);
  EXPECT_EQ(Init(), 0);
  HeapDouble::Clear();
  int32_t usage[2] = {7, 7};
  EXPECT_EQ(GetCpuMemoryUsage(usage), 0);
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(HeapDouble::LiveBlocks(), blocksBefore);

  EXPECT_EQ(Init(), 1);
  EXPECT_EQ(GetCpuMemoryUsage(usage), 1);
  Uninit();
  EXPECT_EQ(HeapDouble::LiveBlocks(), blocksBefore);
}

TEST_F(ModuleTest, NewMonitorAfterUninitStartsFromNothing) {
  SystemDouble::QueueTotals(1000, 900);
  SystemDouble::QueueTotals(2000, 1000);  // 900 of 1000 busy
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(SystemDouble::RunCycles(2));
  EXPECT_EQ(Cpu(), 90);
  Stop();
  Uninit();

  ASSERT_EQ(Init(), 1);
  EXPECT_EQ(Cpu(), 0);
  // The new monitor has no baseline: its first cycle only lays one.
  SystemDouble::QueueTotals(5000, 4000);
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  EXPECT_EQ(Cpu(), 0);
}

// Init and Start, and two cycles: the baseline, then the table. `blocks`:
// the heap blocks live before Init.
void StartSampling(long* blocks) {
  SystemDouble::QueueTotals(1000, 900);
  SystemDouble::AdvanceEachQuery(1000, 500);
  *blocks = HeapDouble::LiveBlocks();
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(SystemDouble::RunCycles(2));
}

// One cycle, run on a thread of the test's so that the test can hold it
// inside; `completed` tells, once the thread is joined, whether it ran.
std::thread CycleOnATestThread(bool* completed) {
  HeapExemption exempt;  // the test's thread is none of the module's
  return std::thread([completed] { *completed = SystemDouble::RunCycles(1); });
}

// Forks; the child runs `checks`, bounded by an alarm, and exits with the
// number of checks that failed, each told on stderr. The child's id, or -1.
template <typename Checks>
pid_t ForkChecking(Checks checks) {
  const pid_t child = fork();
  if (child != 0) return child;
  alarm(10);  // a child that hangs ends by the signal
  int faults = 0;
  checks([&faults](bool held, const char* what) {
    if (!held) std::fprintf(stderr, "child: %s\n", what), ++faults;
  });
  _exit(faults);
}

::testing::AssertionResult ExitedCleanly(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    return ::testing::AssertionFailure() << "no child";
  }
  if (!WIFEXITED(status)) {
    return ::testing::AssertionFailure() << "the child hung or crashed: status " << status;
  }
  if (WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << WEXITSTATUS(status) << " checks failed in the child";
  }
  return ::testing::AssertionSuccess();
}

// A host that forks while sampling runs: the child has no sampling thread.
// Its Stop returns at once and its Uninit frees all it holds; a Start in the
// child samples on a thread of its own. The parent samples on.
TEST_F(ModuleTest, ForkedChildHasNoSamplingThreadToWaitFor) {
  long blocks = 0;
  ASSERT_NO_FATAL_FAILURE(StartSampling(&blocks));

  const pid_t child = ForkChecking([&](auto check) {
    Stop();
    check(GetKernelStats().Live(ObjectKind::Thread) == 0, "a thread handle after Stop");
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer does not follow threads started after a fork
    check(Start() == 1, "Start");
    check(GetKernelStats().runningThreads == 1, "no sampling thread after Start");
    check(SystemDouble::RunCycles(1), "no cycle after Start");
#endif
    Uninit();
    const platform::KernelStats stats = GetKernelStats();
    check(stats.Live(ObjectKind::Event) == 0 && stats.Live(ObjectKind::Thread) == 0 &&
              stats.runningThreads == 0 && stats.libraryReferences == 0 &&
              stats.liveCriticalSections == 0,
          "kernel objects left after Uninit");
    check(HeapDouble::LiveBlocks() == blocks, "heap blocks left after Uninit");
  });
  EXPECT_TRUE(ExitedCleanly(child));
  EXPECT_TRUE(SystemDouble::RunCycles(1));
  EXPECT_EQ(GetKernelStats().runningThreads, 1);
}

// A fork that lands partway through a cycle, after a path was looked up again
// and a new process was indexed: the child throws the cut cycle away,
// leaving what the parent's thread was changing untouched. Its Uninit frees
// every block it made; a Start in it samples into a table with one record
// per process.
TEST_F(ModuleTest, ForkedChildThrowsAwayTheCycleTheForkCut) {
  // 4 and 12 grant no full access: each of their path lookups opens them
  // twice (full access refused, then limited access).
  ProcessScript limited;
  limited.id = 4;
  limited.grantableAccess = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;
  ProcessScript named;
  named.id = 8;
  named.hasModuleFileName = true;
  named.moduleFileName = u"C:\\eight.exe";
  SystemDouble::AddProcess(limited);
  SystemDouble::AddProcess(named);
  long blocks = 0;
  ASSERT_NO_FATAL_FAILURE(StartSampling(&blocks));

  // The next cycle: 12 is new, 4's failed lookup is retried, 8 now runs
  // another program.
  limited.id = 12;
  SystemDouble::AddProcess(limited);
  named.imageStamp = 2;
  SystemDouble::AddProcess(named);
  // Held where no handle is open: 8's open for its measuring, the cycle's
  // seventh, after 12's three (measuring, lookup) and 4's three (measuring,
  // lookup again).
  CallHold::Arm(Call::OpenProcess, 7);
  bool completed = false;
  std::thread cycle = CycleOnATestThread(&completed);
  ASSERT_TRUE(CallHold::WaitUntilHeld());

  const pid_t child = ForkChecking([&](auto check) {
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer does not follow threads started after a fork
    check(Start() == 1, "Start");
    check(SystemDouble::RunCycles(1), "no cycle after Start");
    ProcessUsageRecord* records = nullptr;
    int32_t count = 0;
    check(GetProcessUsage(&records, &count) == 1, "no snapshot");
    {
      HeapExemption exempt;
      std::set<DWORD> ids;
      for (int32_t i = 0; i < count; ++i) ids.insert(records[i].processId);
      check(ids == std::set<DWORD>({4, 8, 12}) && count == 3, "not one record per process");
    }
    ::operator delete(records);
#endif
    Uninit();
    check(HeapDouble::LiveBlocksMadeHere() == 0, "heap blocks of its own left after Uninit");
  });
  CallHold::Release();
  cycle.join();
  EXPECT_TRUE(ExitedCleanly(child));
  EXPECT_TRUE(completed);
}

// A fork that lands in a sample, or in the table's part of a cycle: the
// child cannot tell the instant its baseline and the times of its records
// are of, so its first reading of each process keeps the share there was,
// and the next one is over one cycle. However long the child waited before
// its Start, no share is measured over a window that is not the record's.
TEST_F(ModuleTest, ForkedChildGivesNoShareOverAWindowItCannotTell) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
  const struct {
    const char* what;
    Call held;  // the cycle's first of these
    std::vector<uint32_t> shares;  // of each of the child's cycles
  } moments[] = {
      // The child's first cycle lays a baseline of its own.
      {"the sample", Call::NtQuerySystemInformation, {0, 0, 10}},
      {"the table's part", Call::OpenProcess, {0, 10}},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.what);
    SystemDouble::Reset();
    ProcessScript process;
    process.id = 8;
    process.kernelTime = 1000;
    SystemDouble::AddProcess(process);
    long blocks = 0;
    ASSERT_NO_FATAL_FAILURE(StartSampling(&blocks));
    SystemDouble::SetProcessTimes(8, 1100, 0);
    CallHold::Arm(moment.held);
    bool completed = false;
    std::thread cycle = CycleOnATestThread(&completed);
    ASSERT_TRUE(CallHold::WaitUntilHeld());

    const pid_t child = ForkChecking([&](auto check) {
      // The child runs long after the fork; then each cycle is a tenth of
      // the processors' time of a cycle.
      uint64_t time = 9000;
      check(Start() == 1, "Start");
      for (uint32_t share : moment.shares) {
        time += 100;
        SystemDouble::SetProcessTimes(8, time, 0);
        check(SystemDouble::RunCycles(1), "no cycle");
        ProcessUsageRecord* records = nullptr;
        int32_t count = 0;
        check(GetProcessUsage(&records, &count) == 1 && count == 1, "not one record");
        if (records != nullptr) {
          if (records[0].cpuUsage != share) {
            std::fprintf(stderr, "child: share %u, not %u\n", records[0].cpuUsage, share);
          }
          check(records[0].cpuUsage == share, "a share over another window");
          FreeProcessUsage(records);
        }
      }
      Uninit();
    });
    CallHold::Release();
    cycle.join();
    EXPECT_TRUE(ExitedCleanly(child));
    EXPECT_TRUE(completed);
    Stop();
    Uninit();
  }
}

// A host that forks the moment after the sampling thread freed a block whose
// pointer it still had to move on (the room it had grown out of): the child,
// which finds what the thread was changing as it stood, frees nothing twice
// in its Stop, Start and Uninit, and ends with no block of its own left.
TEST_F(ModuleTest, ForkedChildFreesNothingTwice) {
  const struct {
    const char* what;
    std::size_t bytes;  // the block freed
    int processes;      // in the table before
    int added;          // new in the cycle the fork cuts
  } moments[] = {
      // The room for the records a cycle changes: twice the records.
      {"the room of the changed records", 40 * sizeof(ProcessEntry*), 20, 30},
      // The enumeration's own room, twice the 1,024 ids of its first attempt.
      {"the enumeration's room", 2048 * sizeof(DWORD), 1100, 1000},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.what);
    SystemDouble::Reset();
    ProcessScript process;
    for (int i = 1; i <= moment.processes; ++i) {
      process.id = static_cast<DWORD>(4 * i);
      SystemDouble::AddProcess(process);
    }
    long blocks = 0;
    ASSERT_NO_FATAL_FAILURE(StartSampling(&blocks));
    for (int i = 1; i <= moment.added; ++i) {
      process.id = static_cast<DWORD>(4 * (moment.processes + i));
      SystemDouble::AddProcess(process);
    }
    HeapDouble::HoldAfterFree(moment.bytes);
    bool completed = false;
    std::thread cycle = CycleOnATestThread(&completed);
    ASSERT_TRUE(HeapDouble::WaitUntilFreeHeld());

    const pid_t child = ForkChecking([&](auto check) {
      Stop();
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer does not follow threads started after a fork
      check(Start() == 1, "Start");
      check(SystemDouble::RunCycles(2), "no cycles after Start");
#endif
      Uninit();
      check(HeapDouble::LiveBlocksMadeHere() == 0, "heap blocks of its own left after Uninit");
    });
    HeapDouble::ReleaseHeldFree();
    cycle.join();
    EXPECT_TRUE(ExitedCleanly(child));
    EXPECT_TRUE(completed);
    Stop();
    Uninit();
  }
}

// ---- A fork after every store -----------------------------------------------

// The processes a forked child's table must hold, one record each, once it
// has sampled.
DWORD expectedIds[8];
int expectedCount = 0;

void ExpectProcesses(std::initializer_list<DWORD> ids) {
  expectedCount = 0;
  for (DWORD id : ids) expectedIds[expectedCount++] = id;
}

// What each child of a fork after some store runs: its first calls take
// the monitor over; it samples on a thread of its own into a table of one
// record per process, and its Uninit leaves no block it made. Told on
// stderr; the number that failed.
int SampleInTheChild() {
  int faults = 0;
  auto check = [&faults](bool held, const char* what) {
    if (!held) std::fprintf(stderr, "child: %s\n", what), ++faults;
  };
  Stop();
  check(Start() == 1, "Start");
  // Two cycles: a child forked while a sample was taken lays a baseline of
  // its own first.
  check(SystemDouble::RunCycles(2), "no cycles after Start");
  ProcessUsageRecord* records = nullptr;
  int32_t count = 0;
  check(GetProcessUsage(&records, &count) == 1, "no snapshot");
  if (records != nullptr) {
    std::set<DWORD> seen;
    std::set<DWORD> expected;
    {
      HeapExemption exempt;
      for (int32_t i = 0; i < count; ++i) seen.insert(records[i].processId);
      expected.insert(expectedIds, expectedIds + expectedCount);
      check(seen == expected && count == expectedCount, "not one record per process");
      seen.clear();
      expected.clear();
    }
    FreeProcessUsage(records);
  }
  Uninit();
  check(HeapDouble::LiveBlocksMadeHere() == 0, "heap blocks of its own left after Uninit");
  return faults;
}

// The functions whose stores the rows fork after (mangled names).
constexpr const char* kCycle = "_ZN6tavrel10TableCycle";
constexpr const char* kTable = "_ZN6tavrel12ProcessTable";
constexpr const char* kList = "_ZN6tavrel13IntrusiveList";

// A host thread forks after any store of the table's part of a cycle (at
// its entry, and after every instruction that may write memory): freeing
// the entries that left at the commit, dropping a new process that could not
// be opened (before another new one), and the commit itself. Each child
// frees nothing twice and samples on.
TEST_F(ModuleTest, ForkAtEveryStoreOfTheTablesChangesFreesNothingTwice) {
  if (!ForkStepper::Supported()) GTEST_SKIP() << "instructions cannot be stepped here";
  struct Moment {
    const char* what;
    const char* function;
    void (*nextCycle)();  // what the cycle the fork cuts finds changed
    std::initializer_list<DWORD> after;
  };
  const Moment moments[] = {
      {"the release of the entries that left", "_ZN6tavrel10TableCycle7ReleaseEv",
       [] {
         SystemDouble::RemoveProcess(4);
         SystemDouble::RemoveProcess(8);
       },
       {12, 16}},
      {"the drop of a new process that cannot be opened",
       "_ZN6tavrel10TableCycle4DropEPNS_12ProcessEntryE",
       [] {
         ProcessScript process;
         process.id = 24;
         SystemDouble::AddProcess(process);
         SystemDouble::SetEnumeration({4, 8, 12, 16, 20, 24});  // 20 is no process
       },
       {4, 8, 12, 16, 24}},
      {"the commit", "_ZN6tavrel10TableCycle6CommitEv",
       [] {
         SystemDouble::RemoveProcess(4);
         SystemDouble::SetProcessTimes(8, 5000, 5000);
         ProcessScript process;
         process.id = 20;
         SystemDouble::AddProcess(process);
       },
       {8, 12, 16, 20}},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.what);
    SystemDouble::Reset();
    ProcessScript process;
    for (DWORD id : {4, 8, 12, 16}) {
      process.id = id;
      SystemDouble::AddProcess(process);
    }
    long blocks = 0;
    ASSERT_NO_FATAL_FAILURE(StartSampling(&blocks));
    moment.nextCycle();
    ExpectProcesses(moment.after);
    ASSERT_TRUE(ForkStepper::Arm(moment.function, {kCycle, kTable, kList}, SampleInTheChild));
    EXPECT_TRUE(SystemDouble::RunCycles(1));
    EXPECT_TRUE(ForkStepper::Done());
    EXPECT_GT(ForkStepper::Forked(), 0);
    EXPECT_EQ(ForkStepper::Failed(), 0) << "of " << ForkStepper::Forked() << " children";
    Stop();
    Uninit();
  }
}

// A child with threads of its own forks after any store of its take-over of
// the monitor, which the fork that made it cut partway through a cycle: the
// grandchild trusts nothing the take-over was changing, frees nothing twice
// and samples on; so does the child once its take-over is done.
TEST_F(ModuleTest, ForkAtEveryStoreOfTheTakeOverFreesNothingTwice) {
  if (!ForkStepper::Supported()) GTEST_SKIP() << "instructions cannot be stepped here";
  ProcessScript process;
  for (DWORD id : {4, 8, 12}) {
    process.id = id;
    SystemDouble::AddProcess(process);
  }
  long blocks = 0;
  ASSERT_NO_FATAL_FAILURE(StartSampling(&blocks));
  // The fork comes at the next cycle's fourth OpenProcess, 8's measuring:
  // 16 is staged (its measuring and its path, the first two) and 4 dropped.
  SystemDouble::RemoveProcess(4);
  process.id = 16;
  SystemDouble::AddProcess(process);
  ExpectProcesses({8, 12, 16});
  CallHold::Arm(Call::OpenProcess, 4);
  bool completed = false;
  std::thread cycle = CycleOnATestThread(&completed);
  ASSERT_TRUE(CallHold::WaitUntilHeld());
  const pid_t child = ForkChecking([&](auto check) {
    check(ForkStepper::Arm("_ZN6tavrel12UsageMonitor17TakeOverAfterForkEv",
                           {"_ZN6tavrel12UsageMonitor", "_ZZN6tavrel12UsageMonitor",
                            "_ZN6tavrel7MakeOwn", kCycle, kTable, kList, "_ZN6tavrel10SharedLock",
                            "_ZN6tavrel12ScopedHandle", "CloseHandle", "FreeLibrary"},
                           SampleInTheChild),
          "the take-over is not found");
    Stop();
    check(ForkStepper::Done(), "the take-over was not stepped");
    check(ForkStepper::Forked() > 0 && ForkStepper::Failed() == 0, "a grandchild failed");
    check(SampleInTheChild() == 0, "the child failed");
  });
  CallHold::Release();
  cycle.join();
  EXPECT_TRUE(ExitedCleanly(child));
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace tavrel::testing
