// A host's view of the real module on the real system: loaded by path, every
// export bound by name, the lifecycle walked on the real clock. Portable; the
// same cases run against tavrel.dll under Wine and libtavrel.so on Linux.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tests/e2e/host.h"
#include "tests/e2e/host_checks.h"

namespace tavrel::host {
namespace {

class HostTest : public ModuleHostTest {
 protected:

  // Polls the CPU figure until it is not 0 or the time is up.
  static int32_t FirstCpuFigure(int limitMilliseconds) {
    int32_t usage[2] = {0, 0};
    for (int waited = 0; waited < limitMilliseconds; waited += 100) {
      EXPECT_EQ(module.GetCpuMemoryUsage(usage), 1);
      if (usage[0] != 0) break;
      SleepMilliseconds(100);
    }
    return usage[0];
  }

};


TEST_F(HostTest, WithoutMonitorNothingIsWritten) {
  EXPECT_EQ(module.fnTavrel(), 42);
  int32_t usage[2] = {-7, -7};
  EXPECT_EQ(module.Start(), 0);
  EXPECT_EQ(module.GetCpuMemoryUsage(usage), 0);
  EXPECT_EQ(module.GetCpuMemoryUsage(nullptr), 0);
  EXPECT_EQ(usage[0], -7);
  EXPECT_EQ(usage[1], -7);
  module.FreeProcessUsage(nullptr);  // nothing to free, with or without a monitor
  module.Stop();
  module.Uninit();
}

TEST_F(HostTest, StoppedMonitorMeasuresMemoryAtTheCall) {
  ASSERT_EQ(module.Init(), 1);
  EXPECT_EQ(module.Init(), 1);
  int32_t usage[2] = {-7, -7};
  ASSERT_EQ(module.GetCpuMemoryUsage(usage), 1);
  EXPECT_EQ(usage[0], 0);
  EXPECT_TRUE(MemoryFigureAgrees(module, 2));
  EXPECT_EQ(module.GetCpuMemoryUsage(nullptr), 0);
  EXPECT_EQ(module.fnTavrel(), 42);

  module.Uninit();
  usage[0] = usage[1] = -7;
  EXPECT_EQ(module.GetCpuMemoryUsage(usage), 0);
  EXPECT_EQ(usage[0], -7);
  EXPECT_EQ(usage[1], -7);
  EXPECT_EQ(module.fnTavrel(), 42);
}

TEST_F(HostTest, RunningMonitorSeesABusyCore) {
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  EXPECT_EQ(module.Start(), 1);
  EXPECT_EQ(module.fnTavrel(), 42);

  // The first figure needs two samples, about two seconds after Start. A
  // machine quiet enough to show 0 then shows it until the limit.
  const int32_t quiet = FirstCpuFigure(2600);
  EXPECT_GE(quiet, 0);
  EXPECT_LE(quiet, 100);

  int32_t busy = 0;
  uint64_t ownShare = 0;
  {
    BusyCore core;
    // One whole cycle of the module's with the core busy, and the least
    // share of it that this process can have had as the system counts it.
    const uint32_t self = static_cast<uint32_t>(CurrentProcessId());
    CycleWatch cycles(module, self, {self});
    MeasuredCycle cycle;
    ASSERT_TRUE(cycles.Measure(&cycle)) << "no cycle whose samples the readings frame";
    busy = cycle.cpuUsage;
    const Growth total = cycle.Total();
    ASSERT_GT(total.high, 0u);
    ownShare = cycle.Process(0).low * 100 / total.high;
    EXPECT_TRUE(MemoryFigureAgrees(module, 2));
  }
  // One core is 100 / n percent of the machine; allow for the scheduler.
  const int share = 100 / ProcessorCount();
  EXPECT_GE(busy, share * 6 / 10) << "one of " << ProcessorCount() << " processors busy";
  // The machine is at least as busy as this process, whatever else runs.
  EXPECT_GE(static_cast<uint64_t>(busy), ownShare) << "this process alone took " << ownShare << "%";
  EXPECT_LE(busy, 100);

  const auto before = std::chrono::steady_clock::now();
  module.Stop();
  const auto stopTook = std::chrono::steady_clock::now() - before;
  EXPECT_LT(stopTook, std::chrono::milliseconds(1500));
  module.Stop();

  // The last figure stays readable after Stop, and no cycle changes it.
  int32_t usage[2] = {0, 0};
  ASSERT_EQ(module.GetCpuMemoryUsage(usage), 1);
  const int32_t last = usage[0];
  SleepMilliseconds(1200);
  ASSERT_EQ(module.GetCpuMemoryUsage(usage), 1);
  EXPECT_EQ(usage[0], last);

  // Sampling runs again after a new Start.
  ASSERT_EQ(module.Start(), 1);
  module.Stop();
  module.Uninit();
  EXPECT_EQ(module.GetCpuMemoryUsage(usage), 0);
  EXPECT_EQ(module.fnTavrel(), 42);
}

}  // namespace
}  // namespace tavrel::host
