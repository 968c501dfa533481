/*
 * Checks the CPU percentage against a shared case table and at both ends of the int32 range, and
 * the memory percentage, which takes total then available bytes and drops the fraction.
 */
#include "monitor/usage_math.h"

#include <gtest/gtest.h>

#include "tests/unit/cpu_percent_cases.h"

namespace tavrel {
namespace {

TEST(CpuPercent, DefiningCases) {
  for (const auto& c : testing::kCpuPercentCases) {
    EXPECT_EQ(CpuPercent(static_cast<uint64_t>(c.busyDelta), static_cast<uint64_t>(c.totalDelta)),
              c.percent)
        << c.busyDelta << " of " << c.totalDelta;
  }
}

TEST(CpuPercent, SaturatesOutsideTheIntegerRange) {
  // Only counters that run backwards get here; the result must still be
  // defined.
  EXPECT_EQ(CpuPercent(uint64_t(1) << 62, 1), INT32_MAX);
  EXPECT_EQ(CpuPercent(static_cast<uint64_t>(-(int64_t(1) << 62)), 1), INT32_MIN);
  // 21474836 times 100 is 2147483600, the largest multiple of 100 an int32 holds, so it must come
  // through unclamped.
  EXPECT_EQ(CpuPercent(static_cast<uint64_t>(int64_t(21474836)), 1), 2147483600);
}

TEST(MemoryLoad, TruncatesWithoutRounding) {
  const uint64_t gib = uint64_t(1) << 30;
  EXPECT_EQ(MemoryLoad(8 * gib, 3 * gib), 62);  // 62.5
  EXPECT_EQ(MemoryLoad(8 * gib, 8 * gib), 0);
  EXPECT_EQ(MemoryLoad(8 * gib, 0), 100);
}

}  // namespace
}  // namespace tavrel
