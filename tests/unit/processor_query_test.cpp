// The system CPU figure and a process's share on the machines hosts run on:
// each Windows's processor records, processor groups, a 32-bit process's
// view of the processors, and a processor coming online. The machines are
// the test double's (tests/double/processor_double.h, which says where each
// answer comes from).

#include <ostream>
#include <string>
#include <vector>

#include "tests/double/processor_double.h"
#include "tests/unit/module_fixture.h"

namespace tavrel::testing {
namespace {

constexpr DWORD kBusyProcess = 7;
constexpr uint64_t kSecond = 10000000;
constexpr ULONG kPerformance = 8;
constexpr ULONG kIdle = 42;
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023u);

// The share is not checked where the cycles last longer than the second the
// busy process's times grow by.
constexpr uint32_t kAnyShare = ~0u - 1;

// Further samples after the first share, every figure within low..high; the
// idle records fail once in sample `idleFailsIn` (0: never).
struct Samples {
  int count = 0;
  int32_t low = 0, high = 0;
  int idleFailsIn = 0;
};

struct ProcessorCase {
  const char* name;
  ProcessorMachine machine;
  int32_t percent;     // the system figure
  uint32_t share;      // of a process using all the machine's busy time
  bool idleFromClass42;
  // A busy processor comes online in group 0: the figure of the cycle after
  // the one that meets it, and of the cycle after that; -1: none comes. The
  // cycle that meets it reads it at the moment it came online, all its
  // times 0; the next lays its baseline, the one after counts it.
  int32_t onlineFigures[2] = {-1, -1};
  Samples samples = {};
};

void PrintTo(const ProcessorCase& c, std::ostream* out) { *out << c.name; }

ProcessorMachine Windows(DWORD build) {
  ProcessorMachine machine;
  machine.build = build;
  machine.groups = {4};
  machine.loadPerMille = {1000, 200, 0, 0};  // 30 % of the machine
  return machine;
}

// Without the idle records, as Wine answers for them.
ProcessorMachine MissingIdleInformation() {
  ProcessorMachine machine = Windows(22631);
  machine.idleInformationStatus = STATUS_INVALID_INFO_CLASS;
  return machine;
}

// 23H2 on four processors at one load, each cycle taking 15 ms of its own:
// the samples move against the timer's ticks, so class 8's kernel time grows
// by 65 ticks in most intervals of 1.015 s and by 64 in some, while the idle
// records grow by the exact time.
ProcessorMachine TickGrained(int loadPerMille) {
  ProcessorMachine machine = Windows(22631);
  machine.loadPerMille.assign(4, loadPerMille);
  machine.cycleMicroseconds = 15000;
  return machine;
}

// 72 processors, 64 and 8 in two groups; the 8 of group 1 are busy.
ProcessorMachine TwoGroups(int threadGroup, bool queryExPresent, DWORD build = 19045) {
  ProcessorMachine machine;
  machine.build = build;
  machine.groups = {64, 8};
  machine.threadGroup = threadGroup;
  machine.queryExPresent = queryExPresent;
  machine.loadPerMille.assign(64, 0);
  machine.loadPerMille.resize(72, 1000);
  return machine;
}

// 48 processors in one group seen from a 32-bit process; 32 to 47 are busy.
ProcessorMachine Wow64(bool groupFunctionsPresent) {
  ProcessorMachine machine;
  machine.groups = {48};
  machine.wow64 = true;
  machine.groupFunctionsPresent = groupFunctionsPresent;
  machine.loadPerMille.assign(32, 0);
  machine.loadPerMille.resize(48, 1000);
  return machine;
}

// 40 processors, 10 of them busy; a short buffer answered with `shortBuffer`.
ProcessorMachine Forty(NTSTATUS shortBuffer, DWORD build = 19045) {
  ProcessorMachine machine;
  machine.build = build;
  machine.groups = {40};
  machine.shortBufferStatus = shortBuffer;
  machine.loadPerMille.assign(10, 1000);
  return machine;
}

const ProcessorCase kCases[] = {
    // Of four processors, then five: the fifth, busy, is in the buffer's
    // room already, and counted once it has a baseline.
    {"Windows10_19045", Windows(19045), 30, 30, false, {30, 44}},
    {"Windows11_22000", Windows(22000), 30, 30, false},
    {"Windows11_22621", Windows(22621), 30, 30, true},
    {"Windows11_22631", Windows(22631), 30, 30, true, {30, 44}},
    {"Windows11_26100", Windows(26100), 30, 30, false},
    // A system without the idle records has class 8's idle time alone, nine
    // tenths too large, and every sample takes it.
    {"Windows11_22631_IdleInformationMissing", MissingIdleInformation(), 3, 30, true},
    // An idle query that fails fails its sample: no delta mixes two sources.
    {"Windows11_22631_IdleInformationFailingOnce", Windows(22631), 30, 30, true, {-1, -1},
     {10, 29, 31, 5}},
    // Where class 8's kernel time grew by a tick less than the idle records'
    // time, the idle growth counts no more than the kernel growth: an idle
    // machine never reads below 0, nor a busy one above 100.
    {"Windows11_22631_IdleTickGrained", TickGrained(0), 0, 0, true, {-1, -1}, {100, 0, 2}},
    {"Windows11_22631_BusyTickGrained", TickGrained(1000), 100, kAnyShare, true, {-1, -1},
     {100, 98, 100}},
    // Class 8 alone would answer 0 % (group 0) or 100 % (group 1).
    {"TwoGroups_ThreadInGroup0", TwoGroups(0, true), 11, 11, false},
    {"TwoGroups_ThreadInGroup1", TwoGroups(1, true), 11, 11, false},
    {"TwoGroups_Windows11_22631", TwoGroups(0, true, 22631), 11, 11, true},
    // Without the Ex entry point: the plain query of the thread's group.
    {"TwoGroups_QueryExMissing", TwoGroups(0, false), 0, 12, false},
    {"Wow64_48Processors", Wow64(true), 33, 33, false},
    {"Wow64_48Processors_GroupFunctionsMissing", Wow64(false), 33, 33, false},
    // 10 busy of 40, then 11 of 41: the cycle that meets the 41st fails, the
    // next lays its baseline, the one after counts it; whichever of the two
    // answers the system gives a short buffer, and where the idle records'
    // baseline outgrows its room too.
    {"ProcessorComesOnline", Forty(STATUS_INFO_LENGTH_MISMATCH), 25, 25, false, {25, 27}},
    {"ProcessorComesOnline_BufferTooSmall", Forty(kStatusBufferTooSmall), 25, 25, false,
     {25, 27}},
    {"ProcessorComesOnline_Windows11_22631", Forty(STATUS_INFO_LENGTH_MISMATCH, 22631), 25, 25,
     true, {25, 27}},
};

class ProcessorQueryTest : public ModuleTest,
                           public ::testing::WithParamInterface<ProcessorCase> {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ProcessorDouble::Use(GetParam().machine);
    for (int load : GetParam().machine.loadPerMille) busyPerCycle_ += kSecond * load / 1000;
    ProcessScript process;
    process.id = kBusyProcess;
    process.hasModuleFileName = true;
    process.moduleFileName = u"C:\\busy.exe";
    process.kernelTime = 1;  // a first reading of 0 would not count
    SystemDouble::AddProcess(process);
  }

  // One cycle, in which the busy process used all the machine's busy time.
  void Cycle() {
    processTime_ += busyPerCycle_;
    SystemDouble::SetProcessTimes(kBusyProcess, processTime_, 0);
    ASSERT_TRUE(SystemDouble::RunCycles(1));
  }

  static uint32_t Share() {
    ProcessUsageRecord* records = nullptr;
    int32_t count = 0;
    if (GetProcessUsage(&records, &count) != 1) return ~0u;
    uint32_t share = ~0u;
    for (int32_t i = 0; i < count; ++i) {
      if (records[i].processId == kBusyProcess) share = records[i].cpuUsage;
    }
    ::operator delete(records);
    return share;
  }

  // Cycles that allocate nothing and keep the figure. The process leaves
  // first: the kernel emulation allocates a handle for every process opened.
  void ExpectSteadyCyclesAllocateNothing(int32_t percent) {
    SystemDouble::RemoveProcess(kBusyProcess);
    Cycle();
    HeapDouble::FailAllocation(1, true);
    Cycle();
    Cycle();
    EXPECT_EQ(HeapDouble::FailedAllocations(), 0);
    HeapDouble::Clear();
    EXPECT_EQ(Cpu(), percent);
  }

  uint64_t busyPerCycle_ = 0;
  uint64_t processTime_ = 1;
};

TEST_P(ProcessorQueryTest, FigureAndShareCoverEveryProcessor) {
  const ProcessorCase& c = GetParam();
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(Start(), 1);
  // The baseline, the first figure and table, the first share.
  for (int i = 0; i < 3; ++i) Cycle();
  EXPECT_EQ(Cpu(), c.percent);
  if (c.share != kAnyShare) {
    EXPECT_EQ(Share(), c.share);
  }
  // Class 42 right after every class 8 query on 22H2 and 23H2; else never.
  EXPECT_GT(ProcessorDouble::Queries(kPerformance), 0);
  EXPECT_EQ(ProcessorDouble::Queries(kIdle),
            c.idleFromClass42 ? ProcessorDouble::Queries(kPerformance) : 0);
  for (int sample = 1; sample <= c.samples.count; ++sample) {
    if (sample == c.samples.idleFailsIn) {
      ProcessorDouble::FailIdleInformationOnce(STATUS_UNSUCCESSFUL);
    }
    Cycle();
    const int32_t figure = Cpu();
    EXPECT_TRUE(figure >= c.samples.low && figure <= c.samples.high)
        << "sample " << sample << ": " << figure;
  }
  ExpectSteadyCyclesAllocateNothing(c.percent);

  if (c.onlineFigures[0] < 0) return;
  ProcessorDouble::AddProcessor(0, 1000);
  busyPerCycle_ += kSecond;
  Cycle();  // meets it: the figure stays
  EXPECT_EQ(Cpu(), c.percent);
  Cycle();
  EXPECT_EQ(Cpu(), c.onlineFigures[0]);
  Cycle();
  EXPECT_EQ(Cpu(), c.onlineFigures[1]);
  ExpectSteadyCyclesAllocateNothing(c.onlineFigures[1]);
}

INSTANTIATE_TEST_SUITE_P(Machines, ProcessorQueryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProcessorCase>& info) {
                           return std::string(info.param.name);
                         });

class ProcessorMemoryTest : public ModuleTest {};

// 23H2 on 72 processors: the query's buffers and the idle records' baseline
// outgrow their inline room. Without memory at any allocation of the first
// cycles, the sample that meets it fails or does without, the next ones
// give the figure, and nothing is left behind.
TEST_F(ProcessorMemoryTest, FirstCyclesWithoutMemoryAtEveryAllocation) {
  for (long nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    SystemDouble::Reset();
    ProcessorDouble::Use(TwoGroups(0, true, 22631));
    const long blocks = HeapDouble::LiveBlocks();
    ASSERT_EQ(Init(), 1);
    ASSERT_EQ(Start(), 1);
    HeapDouble::FailAllocation(nth);
    ASSERT_TRUE(SystemDouble::RunCycles(2));
    const bool failed = HeapDouble::FailedAllocations() > 0;
    HeapDouble::Clear();
    ASSERT_TRUE(SystemDouble::RunCycles(2));
    EXPECT_EQ(Cpu(), 11);
    Stop();
    Uninit();
    EXPECT_EQ(HeapDouble::LiveBlocks(), blocks);
    if (!failed) break;
  }
}

}  // namespace
}  // namespace tavrel::testing
