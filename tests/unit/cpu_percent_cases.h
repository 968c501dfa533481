// The system CPU percentage's defining cases: busy and total deltas of two
// samples, and the percent they give. Shared by the arithmetic test, which
// also runs on the 32-bit Windows build, and by the sampling-cycle test.
#pragma once

#include <cstdint>

namespace tavrel::testing {

struct CpuPercentCase {
  int64_t busyDelta;
  int64_t totalDelta;
  int32_t percent;
};

inline constexpr CpuPercentCase kCpuPercentCases[] = {
    {1, 200, 1},       // 0.5 + 0.5 reaches 1
    {1, 201, 0},       // just under half a percent
    {1000, 1000, 100}, // every processor busy
    {0, 1000, 0},      // every processor idle
    {145, 1000, 14},   // the quotient 0.145 is not exact in double precision
    {-5, 100, -4},     // idle grew more than total: -4.5 truncates toward zero
};

}  // namespace tavrel::testing
