// The /proc parsers, on literal texts of the kernel's formats.

#include "platform/procfs_linux.h"

#include <gtest/gtest.h>

namespace tavrel::platform::procfs {
namespace {

TEST(ProcStat, ProcessorLinesInOrderSkippingTheSummaryAndOfflineGaps) {
  // cpu1 is offline: the kernel leaves its line out.
  const char text[] =
      "cpu  500 10 300 9000 40 5 6 0 0 0\n"
      "cpu0 200 5 100 4000 20 2 3 0 0 0\n"
      "cpu2 300 5 200 5000 20 3 3 0 0 0\n"
      "intr 123456 0 0 0\n"
      "ctxt 99\n"
      "cpuX 1 2 3 4\n";
  CpuLine seen[4];
  const int count = ForEachProcessorLine(text, [&](int index, const CpuLine& times) {
    seen[index] = times;
  });
  ASSERT_EQ(count, 2);
  EXPECT_EQ(seen[0].user, 200u);
  EXPECT_EQ(seen[0].softirq, 3u);
  EXPECT_EQ(seen[1].idle, 5000u);
  EXPECT_EQ(seen[1].iowait, 20u);
}

TEST(ProcStat, OlderAndMalformedLines) {
  CpuLine times;
  // Kernels before 2.6 report four fields; the rest read as 0.
  ASSERT_TRUE(ParseCpuLine("cpu3 1 2 3 4", &times));
  EXPECT_EQ(times.idle, 4u);
  EXPECT_EQ(times.iowait, 0u);
  EXPECT_FALSE(ParseCpuLine("cpu 1 2 3 4", &times));
  EXPECT_FALSE(ParseCpuLine("cpu3 1 2 3", &times));
  EXPECT_FALSE(ParseCpuLine("cpu3", &times));
  EXPECT_FALSE(ParseCpuLine("cpu12x 1 2 3 4", &times));
  EXPECT_FALSE(ParseCpuLine("", &times));
}

TEST(ProcStat, WindowsTimesCountIdleAsKernelTime) {
  CpuLine line;
  line.user = 10;
  line.nice = 1;
  line.system = 5;
  line.idle = 100;
  line.iowait = 4;
  line.irq = 2;
  line.softirq = 3;
  const ProcessorTimes times = ToProcessorTimes(line, 100);
  EXPECT_EQ(times.idle, 104u * 100000);
  EXPECT_EQ(times.kernel, (5u + 2 + 3 + 104) * 100000);
  EXPECT_EQ(times.user, 11u * 100000);
}

TEST(ProcStat, TicksConvertExactlyAtAnyRate) {
  EXPECT_EQ(TicksTo100ns(1, 100), 100000u);
  EXPECT_EQ(TicksTo100ns(3, 1024), 29296u);  // 3 / 1024 s, truncated
  // ticks * 10^7 would overflow here; the result itself fits.
  EXPECT_EQ(TicksTo100ns(uint64_t(1) << 41, 100), (uint64_t(1) << 41) * 100000);
  EXPECT_EQ(TicksTo100ns(5, 0), 0u);
}

TEST(Meminfo, AvailableMemoryAndItsOlderStandIn) {
  MemoryInfo memory;
  ASSERT_TRUE(ParseMeminfo("MemTotal:       16000000 kB\n"
                           "MemFree:         1000000 kB\n"
                           "MemAvailable:    9000000 kB\n"
                           "Buffers:          200000 kB\n"
                           "Cached:          3000000 kB\n"
                           "SwapCached:           0 kB\n"
                           "SwapTotal:       2000000 kB\n"
                           "SwapFree:        1500000 kB\n",
                           &memory));
  EXPECT_EQ(memory.totalBytes, 16000000ull * 1024);
  EXPECT_EQ(memory.availableBytes, 9000000ull * 1024);
  EXPECT_EQ(memory.swapFreeBytes, 1500000ull * 1024);

  // Kernels before 3.14 have no MemAvailable. "SwapCached:" must not be read
  // as "Cached:".
  ASSERT_TRUE(ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\n"
                           "SwapCached: 999 kB\nCached: 300 kB",
                           &memory));
  EXPECT_EQ(memory.availableBytes, 420ull * 1024);

  EXPECT_FALSE(ParseMeminfo("MemFree: 100 kB\n", &memory));
}

}  // namespace
}  // namespace tavrel::platform::procfs
