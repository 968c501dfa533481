// Whether a process still runs the program it ran when its path was looked
// up. On Linux a process that calls exec goes on with its id and its start
// time, and with them its record; on Windows a process runs one program for
// its whole life. Portable declaration; one implementation per platform.
#pragma once

#include <cstdint>

#include "win32/win32.h"

namespace tavrel::platform {

// A value that differs, as a rule, once the process behind `process` runs
// another program, taken from the reading of the last GetProcessTimes on the
// same handle, so that it costs no system call of its own. 0 where there is
// nothing to compare: always on Windows; on Linux for kernel threads and
// processes that have ended. On Linux it is made of the program's name and
// where its code lies, which another program may share (the file it runs
// tells those apart: ProcessImageFile), and is the same whichever source
// the reading came from. A program may also change the value without
// starting another one (by renaming itself): it serves to decide when to
// look a path up again, not to name the program.
uint64_t ProcessImageStamp(HANDLE process);

// The file a process runs, by the identity of the file itself (on Linux its
// device and inode), which no process can change without starting another
// file: equal for the same file, whatever its name. Where the system counts
// them (Linux's task iterator; /proc does not), also the programs the
// process has started (exec) so far, which tells another start apart even
// of the same file, and even a start of another program and back again
// between two readings; compared only where both sides have the count.
struct ImageFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool known = false;  // false where the system did not tell
  uint64_t programsStarted = 0;
  bool programsStartedKnown = false;
};
inline bool SameImageFile(const ImageFile& left, const ImageFile& right) {
  return left.known == right.known && left.device == right.device && left.inode == right.inode &&
         (!left.programsStartedKnown || !right.programsStartedKnown ||
          left.programsStarted == right.programsStarted);
}

// The file the process behind `process` runs: taken from the reading of the
// last GetProcessTimes on the handle where that carried it, at no cost, and
// otherwise read now (on Linux, one system call). Never known on Windows,
// where a process runs one program for its whole life; on Linux not for
// kernel threads, processes that have ended, and processes whose executable
// the caller may not read.
ImageFile ProcessImageFile(HANDLE process);

// The file as ProcessImageFile gives it, where that costs nothing: the
// reading of the last GetProcessTimes on the handle carried it (on Linux,
// the kernel's task iterator's). Not known otherwise, nor ever on Windows;
// ProcessImageFile may still tell, at the cost of a read.
ImageFile ProcessImageFileAtHand(HANDLE process);

// Secret random bits for the order in which the processes' files are
// compared, drawn anew for every round of comparisons, so that no process
// can tell in which cycle its file is next compared. From the system's
// random source, without waiting for it; false where none could be had, and
// always on Windows, where no file is ever compared.
bool DrawSecret(uint64_t (&secret)[2]);

}  // namespace tavrel::platform
