// The Linux build's figures against the kernel's own, computed here from
// /proc independently of the module, and its descriptors on every path.

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/host.h"
#include "tests/e2e/host_checks.h"

namespace tavrel::host {
namespace {

struct ProcStatTotals {
  unsigned long long busy = 0, total = 0;
};

// Every processor's time, from the summary line of /proc/stat: idle is idle
// and iowait; the rest of user, nice, system, irq and softirq is busy.
ProcStatTotals ReadProcStat() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  unsigned long long user, nice, system, idle, iowait, irq, softirq;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  ProcStatTotals totals;
  totals.total = user + nice + system + idle + iowait + irq + softirq;
  totals.busy = totals.total - idle - iowait;
  return totals;
}

int OpenDescriptors() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
  closedir(directory);
  return count - 1;  // the one opendir holds
}

class LinuxHostTest : public ModuleHostTest {
 protected:

  static int32_t Cpu() {
    int32_t usage[2] = {0, 0};
    EXPECT_EQ(module.GetCpuMemoryUsage(usage), 1);
    return usage[0];
  }

};


TEST_F(LinuxHostTest, FiguresAgreeWithTheKernels) {
  BusyCore core;  // a steady load, so that any interval shows the same share
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  SleepMilliseconds(2300);  // the first figure

  // Three of the module's one-second figures against the kernel's over the
  // same three seconds: averages, so that the few milliseconds by which the
  // two windows differ do not count for much on a busy machine.
  const ProcStatTotals before = ReadProcStat();
  double moduleSum = 0;
  for (int i = 0; i < 3; ++i) {
    SleepMilliseconds(1000);
    moduleSum += Cpu();
  }
  const ProcStatTotals after = ReadProcStat();
  const double own = 100.0 * static_cast<double>(after.busy - before.busy) /
                     static_cast<double>(after.total - before.total);
  EXPECT_NEAR(moduleSum / 3, own, 5.0);

  int32_t usage[2] = {0, 0};
  ASSERT_EQ(module.GetCpuMemoryUsage(usage), 1);
  EXPECT_NEAR(usage[1], MemoryLoadPercent(), 1);
}

TEST_F(LinuxHostTest, SleepingChildShowsNoUsage) {
  ChildProcess child("--sleep");
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  SleepMilliseconds(3500);  // the third sample computes the first usages
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  ASSERT_EQ(module.GetProcessUsage(&array, &count), 1);
  const ProcessUsageRecord* found = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    if (array[i].processId == child.id()) found = &array[i];
  }
  ASSERT_NE(found, nullptr);
  EXPECT_LE(found->cpuUsage, 1u);
  EXPECT_NE(found->lastCpuTime, -1);
  ::operator delete(array);
}

TEST_F(LinuxHostTest, ShortLivedChildrenLeaveNoDescriptorBehind) {
  ASSERT_EQ(module.Init(), 1);
  const int before = OpenDescriptors();
  ASSERT_EQ(module.Start(), 1);
  // 200 children, each gone before the next, spread over three cycles so
  // that the sampling thread meets them at every stage of their short lives.
  for (int i = 0; i < 200; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    SleepMilliseconds(15);
  }
  module.Stop();
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace tavrel::host
