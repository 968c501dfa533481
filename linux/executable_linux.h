// The file a process runs, and the path the host may show for it. For the
// Linux backend only.
//
// The kernel names a process's executable (/proc/<pid>/exe) by the path it
// has in the process's own view of the file systems: another mount
// namespace, a bind mount, a file reached through another process's root.
// Such a name is the process's choice, so it is shown only where the host
// can tell that it names, in the host's own view, the very file the process
// runs.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "win32/process_image.h"

namespace tavrel::platform {

// The file behind `name` (an executable link: "/proc/<pid>/exe", or "exe"
// relative to an open /proc/<pid>) as its device and inode, read from what
// the kernel holds without asking the file system. Not known where there is
// none (a kernel thread, a zombie), the caller may not read it, the read
// failed, or the kernel has no statx to read it so; errno then says why.
ImageFile ReadImageFile(int directory, const char* name);

// The executable's path of the process whose /proc/<pid> is open as
// `directory`, into `path` (not terminated): its length where the host can
// tell that it names the file the process runs, 0 where it cannot (there is
// no executable, the caller may not read it, its path is longer than `size`
// - 1 bytes or does not begin with '/', it names another file or none in
// the host's view, or the process runs in a user namespace other than the
// host's), -1 for a failure that may pass (a want of memory or
// descriptors), errno set.
//
// A process of another user namespace holds every capability in its own,
// and with them may make any file it can open its executable link (prctl
// PR_SET_MM_MAP), which the kernel then names: its path is never shown.
//
// Never waits for a file system that has stopped answering, where the
// kernel can tell without it (RESOLVE_CACHED): the path is looked up only
// as far as the kernel has it at hand, and otherwise judged by the mount
// the file lies on. On a kernel without RESOLVE_CACHED a path the mount
// does not tell is looked up in full, which may wait; no symbolic link is
// followed on the way, as none is in the kernel's name of a file.
// docs/linux-kernels.md says which kernels offer what.
ssize_t ShownExecutablePath(int directory, char* path, size_t size);

// Lets go of what the path checks keep between calls (a table of the
// mounts and a descriptor of their list); the next check reads them anew.
void ForgetMounts();

}  // namespace tavrel::platform
