// The monitor on Windows, which makes no copy of a process: the take-over
// of a forked copy is never called.
#include "monitor/usage_monitor.h"

namespace tavrel {

void UsageMonitor::TakeOverAfterFork() {}

}  // namespace tavrel
