// The arithmetic of the system CPU percentage and the memory load. Portable,
// and free of system calls, so that the results can be checked on every build
// of the module, the 32-bit one included.
#pragma once

#include <cstdint>

namespace tavrel {

// System CPU percent from the busy and total deltas of two samples (each the
// low 64 bits of a wrapping difference, read as signed). The quotient comes
// before the scaling, and half a percent is added before truncating toward
// zero; 145 of 1000 therefore gives 14, because 0.145 is not exact in double
// precision. Not clamped: counters that run backwards give values below 0 or
// above 100. Saturates at the 32-bit limits. totalDelta must not be 0.
int32_t CpuPercent(uint64_t busyDelta, uint64_t totalDelta);

// Physical memory in use, in percent of the total: ((total - available) *
// 100) / total in wrapping unsigned 64-bit arithmetic, truncated, low 32 bits.
// total must not be 0.
int32_t MemoryLoad(uint64_t totalPhysical, uint64_t availablePhysical);

}  // namespace tavrel
