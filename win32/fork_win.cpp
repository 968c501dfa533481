// Windows makes no copy of a process's memory: every process is its own
// first generation.
#include "win32/fork.h"

namespace tavrel::platform {

uint32_t ForkGeneration() { return 0; }

}  // namespace tavrel::platform
