// Where the Linux backend reads its processes from: the kernel's task
// iterator, where the host may load it (root, or CAP_BPF with CAP_PERFMON,
// under no seccomp filter, on a kernel that describes itself with BTF) and
// its reading agrees with the /proc the host sees, read once for every
// process in each enumeration; otherwise each process's /proc/<pid>/stat.
// For the Linux backend only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linux/procfs_linux.h"
#include "win32/win32.h"

namespace tavrel::platform {

// Taken while "ntdll.dll" is loaded, which the monitor holds from Start to
// Stop: the first taking loads the iterator, or finds it cannot and leaves
// /proc to serve, silently; the last letting go unloads it, and lets go of
// what the path checks keep (ForgetMounts).
void TakeProcessSource();
void LetGoOfProcessSource();

// Once a cycle, before its enumeration: whether the descriptors held are
// still the layer's, which a host that closes descriptors it does not know
// of may have closed and reused. A /proc descriptor that is not is
// forgotten (never closed) and /proc opened anew; an iterator's link that
// is not is forgotten, and /proc serves from then on.
void CheckHeldDescriptors();

// Whether the task iterator serves now.
bool ProcessSourceIsTaskIterator();

// A descriptor of /proc, held while the source is taken, to open each
// process's files relative to (a path walk the shorter); -1 while it is not
// taken. Closed by the last letting go, which no other call of the layer
// may overlap: the monitor lets go only after its sampling thread ended.
int ProcDirectory();

// Reads every process from the task iterator and stores as many of their
// ids as `room` holds, in the order of their numbers. False, storing
// nothing, where the iterator does not serve or cannot be read (the caller
// reads /proc instead).
bool EnumerateFromTaskIterator(DWORD* processIds, size_t room, size_t* stored);

// The process as the last enumeration from the task iterator read it, where
// that reading is this process's (not a forked parent's); false otherwise,
// or where it did not find the process (started since: /proc tells). A
// reading serves until the next enumeration, not by a clock: the cycle that
// made it opens its processes after it, however long that takes.
bool ReadingOfProcess(DWORD processId, procfs::ProcessStat* stat);

}  // namespace tavrel::platform
