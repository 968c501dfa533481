// Whether a process still runs the program it ran when its path was looked
// up. On Linux a process that calls exec goes on with its id and its start
// time, and with them its record; on Windows a process runs one program for
// its whole life. Portable declaration; one implementation per platform.
#pragma once

#include <cstdint>

#include "win32/win32.h"

namespace tavrel::platform {

// A value that differs once the process behind `process` runs another
// program, taken from the reading of the last GetProcessTimes on the same
// handle, so that it costs no system call of its own. 0 where there is
// nothing to compare: always on Windows; on Linux for kernel threads and
// processes that have ended. A program may also change the value without
// starting another one (by renaming itself): it serves to decide when to
// look a path up again, not to name the program.
uint64_t ProcessImageStamp(HANDLE process);

}  // namespace tavrel::platform
