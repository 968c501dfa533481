// The sampling cycle and the CPU and memory query, driven one cycle at a time.

#include "tests/unit/cpu_percent_cases.h"
#include "tests/unit/module_fixture.h"

namespace tavrel::testing {
namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;

class SamplingTest : public ModuleTest {
 protected:
  void StartMonitor() {
    ASSERT_EQ(Init(), 1);
    ASSERT_EQ(Start(), 1);
  }
};

TEST_F(SamplingTest, FirstGoodSampleOnlyLaysTheBaseline) {
  SystemDouble::QueueTotals(1000, 500);
  SystemDouble::QueueTotals(2000, 1000);
  StartMonitor();
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  EXPECT_EQ(Cpu(), 0);
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  EXPECT_EQ(Cpu(), 50);
}

TEST_F(SamplingTest, PercentOfEachCycleFollowsTheFormula) {
  uint64_t total = 1000000;
  uint64_t idle = 500000;
  SystemDouble::QueueTotals(total, idle);
  for (const auto& c : kCpuPercentCases) {
    total += static_cast<uint64_t>(c.totalDelta);
    idle += static_cast<uint64_t>(c.totalDelta - c.busyDelta);
    SystemDouble::QueueTotals(total, idle);
  }
  StartMonitor();
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  for (const auto& c : kCpuPercentCases) {
    ASSERT_TRUE(SystemDouble::RunCycles(1));
    EXPECT_EQ(Cpu(), c.percent) << c.busyDelta << " of " << c.totalDelta;
  }
}

TEST_F(SamplingTest, QueryIsClassEightIntoAZeroedBufferOf1536Bytes) {
  // Two of the four processors report; the unfilled records add nothing.
  const ProcessorRecord base[] = {{100, 100, 0}, {100, 100, 0}};
  const ProcessorRecord next[] = {{200, 200, 0}, {100, 100, 100}};
  SystemDouble::QueueSample(base, 2);
  SystemDouble::QueueSample(next, 2);
  StartMonitor();
  ASSERT_TRUE(SystemDouble::RunCycles(2));
  EXPECT_EQ(Cpu(), 50);
  ASSERT_EQ(SystemDouble::ProcessorQueryCount(), 2);
  for (int i = 0; i < 2; ++i) {
    const ProcessorQuery query = SystemDouble::ProcessorQueryAt(i);
    EXPECT_EQ(query.informationClass, 8u);
    EXPECT_EQ(query.length, 1536u);
    EXPECT_TRUE(query.zeroFilled);
    EXPECT_FALSE(query.returnLengthGiven);
  }
}

TEST_F(SamplingTest, ZeroTotalDeltaKeepsThePercentAndMovesTheBaseline) {
  SystemDouble::QueueTotals(1000, 900);
  SystemDouble::QueueTotals(2000, 1400);  // 50
  SystemDouble::QueueTotals(2000, 1500);  // no time passed, idle moved
  SystemDouble::QueueTotals(3000, 2000);  // 50 from the moved baseline, 40 from the old
  StartMonitor();
  ASSERT_TRUE(SystemDouble::RunCycles(2));
  EXPECT_EQ(Cpu(), 50);
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  EXPECT_EQ(Cpu(), 50);
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  EXPECT_EQ(Cpu(), 50);
}

TEST_F(SamplingTest, FailedQueryKeepsTheLastGoodSampleAsBaseline) {
  SystemDouble::QueueTotals(1000, 900);
  SystemDouble::QueueTotals(2000, 1400);                       // 50
  SystemDouble::QueueTotals(9000, 100, STATUS_UNSUCCESSFUL);  // ignored
  SystemDouble::QueueTotals(4000, 1900);                       // 1500 of 2000 busy
  StartMonitor();
  ASSERT_TRUE(SystemDouble::RunCycles(3));
  EXPECT_EQ(Cpu(), 50);
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  EXPECT_EQ(Cpu(), 75);
  EXPECT_EQ(SystemDouble::ProcessorQueryCount(), 4);
}

TEST_F(SamplingTest, EveryProcessorCountsBeyondThirtyTwo) {
  // Processors 32 to 39 are busy, all others idle: 8 of 40 is 20 percent.
  constexpr int kProcessors = 40;
  SystemDouble::SetProcessorCount(kProcessors);
  ProcessorRecord base[kProcessors];
  ProcessorRecord next[kProcessors];
  for (int i = 0; i < kProcessors; ++i) {
    base[i] = {1000, 1000, 0};
    next[i] = i < 32 ? ProcessorRecord{2000, 2000, 0} : ProcessorRecord{1000, 1000, 1000};
  }
  SystemDouble::QueueSample(base, kProcessors);
  SystemDouble::QueueSample(next, kProcessors);
  StartMonitor();
  ASSERT_TRUE(SystemDouble::RunCycles(2));
  EXPECT_EQ(Cpu(), 20);
  EXPECT_EQ(SystemDouble::ProcessorQueryAt(1).length, kProcessors * 48u);
}

TEST_F(SamplingTest, ProcessorGoingOfflineTakesNothingAwayAndComesBackFromABaseline) {
  // Processor 1 of three goes offline (its record left unfilled, the others
  // in their places, as the Linux layer answers) and comes back with the
  // times it had, and more; then it goes offline and comes back between two
  // samples, reading less idle and kernel time than before. Processor 2 is
  // busy throughout.
  const ProcessorRecord samples[][3] = {
      {{1000, 1000, 0}, {90000, 90000, 10000}, {0, 0, 1000}},
      {{2000, 2000, 0}, {90500, 90500, 10500}, {0, 0, 2000}},  // 1500 of 3000 busy
      {{3000, 3000, 0}, {}, {0, 0, 3000}},                     // 1000 of 2000
      {{4000, 4000, 0}, {91500, 91500, 11500}, {0, 0, 4000}},  // 1 lays its baseline
      {{5000, 5000, 0}, {92000, 92000, 12500}, {0, 0, 5000}},  // 2000 of 3500
      {{6000, 6000, 0}, {50000, 50000, 13000}, {0, 0, 6000}},  // 1 lays it again
      {{7000, 7000, 0}, {50500, 50500, 14500}, {0, 0, 7000}},  // 2500 of 4000
  };
  for (const auto& sample : samples) SystemDouble::QueueSample(sample, 3);
  StartMonitor();
  ASSERT_TRUE(SystemDouble::RunCycles(2));
  EXPECT_EQ(Cpu(), 50);
  for (int32_t percent : {50, 50, 57, 50, 63}) {
    ASSERT_TRUE(SystemDouble::RunCycles(1));
    EXPECT_EQ(Cpu(), percent);
  }
}

TEST_F(SamplingTest, StoppedMonitorRunsNoMoreCycles) {
  SystemDouble::QueueTotals(1000, 900);
  SystemDouble::QueueTotals(2000, 1400);
  StartMonitor();
  ASSERT_TRUE(SystemDouble::RunCycles(2));
  Stop();
  const int queries = SystemDouble::ProcessorQueryCount();
  EXPECT_FALSE(SystemDouble::RunCycles(1));  // no sampling thread to run it
  EXPECT_EQ(SystemDouble::ProcessorQueryCount(), queries);
  EXPECT_EQ(Cpu(), 50);
}

TEST_F(SamplingTest, MemoryLoadIsTruncatedAndLeftAloneWhenUnknown) {
  ASSERT_EQ(Init(), 1);
  SystemDouble::SetMemory(8 * kGiB, 3 * kGiB);
  int32_t usage[2] = {-1, -1};
  EXPECT_EQ(GetCpuMemoryUsage(usage), 1);
  EXPECT_EQ(usage[0], 0);
  EXPECT_EQ(usage[1], 62);

  SystemDouble::FailCall(Call::GlobalMemoryStatusEx);
  usage[0] = usage[1] = -1;
  EXPECT_EQ(GetCpuMemoryUsage(usage), 1);
  EXPECT_EQ(usage[0], 0);
  EXPECT_EQ(usage[1], -1);

  SystemDouble::SetMemory(0, 0);
  usage[0] = usage[1] = -1;
  EXPECT_EQ(GetCpuMemoryUsage(usage), 1);
  EXPECT_EQ(usage[0], 0);
  EXPECT_EQ(usage[1], -1);

  EXPECT_EQ(GetCpuMemoryUsage(nullptr), 0);
}

}  // namespace
}  // namespace tavrel::testing
