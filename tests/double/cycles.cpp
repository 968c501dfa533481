// The test double's cycle driver: sampling cycles run one at a time, on the
// kernel emulation's virtual clock, with no sleep and no race.

#include "monitor/usage_monitor.h"
#include "tests/double/kernel_instruments.h"
#include "tests/double/system_double.h"

namespace tavrel::testing {

bool SystemDouble::RunCycles(int cycles) {
  constexpr DWORD kLimitMilliseconds = 10000;
  for (int i = 0; i < cycles; ++i) {
    if (!platform::WaitForTimedWait(platform::TimedWaitsEntered(), kLimitMilliseconds)) {
      return false;
    }
    const uint64_t parked = platform::TimedWaitsEntered();
    platform::AdvanceVirtualTime(UsageMonitor::kSamplingPeriodMilliseconds);
    if (!platform::WaitForTimedWait(parked + 1, kLimitMilliseconds)) return false;
  }
  return true;
}

}  // namespace tavrel::testing
