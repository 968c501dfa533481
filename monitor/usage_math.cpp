// Portable.
#include "monitor/usage_math.h"

namespace tavrel {
namespace {

// Truncation toward zero, with out-of-range values held at the nearest
// 32-bit limit instead of the undefined conversion.
int32_t SaturateToInt32(double value) {
  if (value != value) return 0;
  if (value >= 2147483648.0) return INT32_MAX;
  if (value <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t CpuPercent(uint64_t busyDelta, uint64_t totalDelta) {
  // Each step is rounded to double on its own; the 32-bit build keeps
  // intermediates in SSE registers so that x87 excess precision cannot change
  // a result (see the toolchain file).
  const double quotient =
      static_cast<double>(static_cast<int64_t>(busyDelta)) /
      static_cast<double>(static_cast<int64_t>(totalDelta));
  double percent = quotient * 100.0;
  percent = percent + 0.5;
  return SaturateToInt32(percent);
}

int32_t MemoryLoad(uint64_t totalPhysical, uint64_t availablePhysical) {
  const uint64_t load = ((totalPhysical - availablePhysical) * 100u) / totalPhysical;
  return static_cast<int32_t>(static_cast<uint32_t>(load));
}

}  // namespace tavrel
