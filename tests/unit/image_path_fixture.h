// A fresh test double for the image path tests, with a check on the way out
// that every handle opened was closed and every block freed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/double/heap_double.h"
#include "tests/double/kernel_instruments.h"
#include "tests/double/system_double.h"

namespace tavrel::testing {

class ImagePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemDouble::Reset();
    mallocBlocks_ = HeapDouble::LiveMallocBlocks();
  }
  void TearDown() override { ExpectNothingOpen(); }

  void ExpectNothingOpen() {
    const platform::KernelStats stats = platform::GetKernelStats();
    EXPECT_EQ(stats.Live(platform::ObjectKind::Process), 0);
    EXPECT_EQ(stats.Live(platform::ObjectKind::File), 0);
    EXPECT_EQ(HeapDouble::LiveMallocBlocks(), mallocBlocks_);
  }

  static long Created(platform::ObjectKind kind) { return platform::GetKernelStats().Created(kind); }

 private:
  long mallocBlocks_ = 0;
};

// A buffer a query writes into, filled beforehand so that what the query
// left untouched shows.
template <size_t N>
struct PathBuffer {
  WCHAR text[N];
  PathBuffer() { Fill(u"untouched"); }
  void Fill(const char16_t* with) {
    size_t i = 0;
    for (; with[i] != 0 && i + 1 < N; ++i) text[i] = with[i];
    for (; i < N; ++i) text[i] = 0;
  }
  std::u16string Text() const { return std::u16string(text); }
};

}  // namespace tavrel::testing
