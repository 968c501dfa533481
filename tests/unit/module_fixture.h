// A fresh, quiet test double for every test, and a check on the way out that
// the module holds nothing: no event, no thread, no library reference.
#pragma once

#include <gtest/gtest.h>

#include "include/tavrel.h"
#include "tests/double/heap_double.h"
#include "tests/double/kernel_instruments.h"
#include "tests/double/system_double.h"

namespace tavrel::testing {

inline void ExpectNothingHeld() {
  const platform::KernelStats stats = platform::GetKernelStats();
  EXPECT_EQ(stats.Live(platform::ObjectKind::Event), 0);
  EXPECT_EQ(stats.Live(platform::ObjectKind::Thread), 0);
  EXPECT_EQ(stats.runningThreads, 0);
  EXPECT_EQ(stats.libraryReferences, 0);
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { SystemDouble::Reset(); }
  void TearDown() override {
    Stop();
    Uninit();
    ExpectNothingHeld();
    EXPECT_EQ(platform::GetKernelStats().liveCriticalSections, 0);
  }

  // The CPU figure GetCpuMemoryUsage reports now.
  static int32_t Cpu() {
    int32_t usage[2] = {-1, -1};
    EXPECT_EQ(GetCpuMemoryUsage(usage), 1);
    return usage[0];
  }
};

}  // namespace tavrel::testing
