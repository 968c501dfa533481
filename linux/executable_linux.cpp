#include "linux/executable_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

#include "linux/descriptor_posix.h"
#include "linux/procfs_linux.h"
#include "win32/win32.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U  // the mount's id (docs/linux-kernels.md)
#endif

namespace tavrel::platform {
namespace {

// A link the process has none of (a kernel thread, a zombie), or that the
// caller may not read (another user's process): a lasting answer. Any other
// failure (a want of memory or descriptors) may pass.
bool Unreadable(int error) { return error == ENOENT || error == EACCES || error == EPERM; }
bool MayPass(int error) { return error == ENOMEM || error == EMFILE || error == ENFILE; }

struct Executable {
  ImageFile file;
  uint64_t mountId = 0;
  bool mountKnown = false;
};

// Where the kernel has no statx, stat stands in where it may, which asks
// the file system of a file (FUSE may) and tells no mount.
std::atomic<bool> statxMissing{false};

// statx of `name` under `directory`, following the last link: the kernel
// answers an executable link from the file it holds, and AT_STATX_DONT_SYNC
// keeps a network or FUSE file system from being asked. Where the kernel has
// no statx, fstatat where `mayAsk`, and otherwise nothing (ENOSYS). False,
// errno set, when it fails; the file stays unknown where no inode came with
// it.
bool ReadFile(int directory, const char* name, int flags, bool mayAsk, Executable* executable) {
  if (!statxMissing.load(std::memory_order_relaxed)) {
    struct statx status;
    if (statx(directory, name, flags | AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &status) ==
        0) {
      if ((status.stx_mask & STATX_INO) == 0) return true;
      executable->file.device =
          static_cast<uint64_t>(status.stx_dev_major) << 32 | status.stx_dev_minor;
      executable->file.inode = status.stx_ino;
      executable->file.known = true;
      executable->mountKnown = (status.stx_mask & STATX_MNT_ID) != 0;
      executable->mountId = executable->mountKnown ? status.stx_mnt_id : 0;
      return true;
    }
    if (errno != ENOSYS) return false;
    statxMissing.store(true, std::memory_order_relaxed);
  }
  if (!mayAsk) {
    errno = ENOSYS;
    return false;
  }
  struct stat status;
  if (fstatat(directory, name, &status, flags) != 0) return false;
  executable->file.device = static_cast<uint64_t>(major(status.st_dev)) << 32 | minor(status.st_dev);
  executable->file.inode = status.st_ino;
  executable->file.known = true;
  return true;
}

// kUnsupported: the kernel cannot look a path up only as far as it has it
// at hand (no RESOLVE_CACHED).
enum class Verdict { kYes, kNo, kCannotTell, kUnsupported, kMayPass };

Verdict FromError(int error) { return MayPass(error) ? Verdict::kMayPass : Verdict::kNo; }

// How the kernel lets a path be looked up without following a symbolic
// link anywhere on the way: openat2 with RESOLVE_CACHED as well, openat2
// alone, or one name at a time, as far as the kernel offers them
// (docs/linux-kernels.md). Learnt from the first refusal, for good.
enum Lookup : int { kCached, kWhole, kByName };
std::atomic<int> lookup{kCached};

void LookUpNoFurtherThan(int level) {
  int held = lookup.load(std::memory_order_relaxed);
  while (held < level && !lookup.compare_exchange_weak(held, level, std::memory_order_relaxed)) {
  }
}

// openat2 of `path` as O_PATH, resolved as `resolve` says, symbolic links
// of every kind refused: a descriptor, or -1 with errno set. ENOSYS or
// EINVAL where the kernel lacks the call or one of the flags.
int OpenResolved(const char* path, uint64_t resolve) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

// `path` looked up from the root one name at a time, following no symbolic
// link, magic or not, and taking no "." or "..": what openat2 refusing
// every link does, on kernels without it. A descriptor (O_PATH), or -1 with
// errno set.
int OpenByNames(const char* path) {
  if (path[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  ScopedDescriptor at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return -1;
  for (const char* name = path + 1;;) {
    const char* slash = std::strchr(name, '/');
    const size_t length = slash != nullptr ? static_cast<size_t>(slash - name) : std::strlen(name);
    const std::string_view word(name, length);
    if (length == 0 || length > NAME_MAX || word == "." || word == "..") {
      errno = ENOENT;
      return -1;
    }
    char component[NAME_MAX + 1];
    std::memcpy(component, name, length);
    component[length] = 0;
    // A link on the way is not followed and is no directory: ENOTDIR or
    // ELOOP. A link at the end is opened as itself: another file.
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (slash != nullptr ? O_DIRECTORY : 0);
    const int next = openat(at.get(), component, flags);
    if (next < 0) return -1;
    at.reset(next);
    if (slash == nullptr) return at.release();
    name = slash + 1;
  }
}

// Whether the file open as `found` is `file`.
Verdict IsTheFile(int found, const ImageFile& file) {
  ScopedDescriptor held(found);
  Executable named;
  if (!ReadFile(found, "", AT_EMPTY_PATH, true, &named)) return FromError(errno);
  return SameImageFile(named.file, file) ? Verdict::kYes : Verdict::kNo;
}

// Whether `path`, looked up in the host's view as far as the kernel has it
// at hand, is the file itself; kCannotTell where it would have to ask a
// file system. Symbolic links are not followed: the kernel's name of an
// executable holds none.
Verdict NamesTheFileAtHand(const char* path, const ImageFile& file) {
  if (lookup.load(std::memory_order_relaxed) != kCached) return Verdict::kUnsupported;
  const int found = OpenResolved(path, RESOLVE_CACHED);
  if (found < 0 && (errno == ENOSYS || errno == EINVAL)) {
    LookUpNoFurtherThan(errno == ENOSYS ? kByName : kWhole);
    return Verdict::kUnsupported;
  }
  // EAGAIN: the lookup would have to ask a file system.
  if (found < 0) return MayPass(errno) ? Verdict::kMayPass : Verdict::kCannotTell;
  return IsTheFile(found, file);
}

// The same, looked up in full: it may wait for a file system that stopped
// answering.
Verdict NamesTheFile(const char* path, const ImageFile& file) {
  int found = -1;
  bool resolved = false;
  if (lookup.load(std::memory_order_relaxed) <= kWhole) {
    found = OpenResolved(path, 0);
    resolved = found >= 0 || (errno != ENOSYS && errno != EINVAL);
    if (!resolved) LookUpNoFurtherThan(kByName);
  }
  if (!resolved) found = OpenByNames(path);
  if (found < 0) return FromError(errno);
  return IsTheFile(found, file);
}

// A namespace, by the identity of its file in /proc.
struct Namespace {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Namespace& other) const {
    return device == other.device && inode == other.inode;
  }
};

bool NamespaceAt(int directory, const char* name, Namespace* space) {
  struct stat status;
  if (fstatat(directory, name, &status, 0) != 0) return false;
  space->device = status.st_dev;
  space->inode = status.st_ino;
  return true;
}

// Whether the process's namespace `name` ("ns/mnt") is the asking thread's
// (`ours`, "/proc/thread-self/ns/mnt"), which *mine receives.
Verdict SharesNamespace(int directory, const char* name, const char* ours, Namespace* mine) {
  Namespace theirs;
  if (!NamespaceAt(directory, name, &theirs) || !NamespaceAt(AT_FDCWD, ours, mine)) {
    return FromError(errno);
  }
  return theirs == *mine ? Verdict::kYes : Verdict::kNo;
}

// Whether the process runs in the host's own user namespace. In one of its
// own, a process holds every capability there, and with them may make any
// file it can open its executable (prctl PR_SET_MM_MAP, as checkpoint and
// restore do), which the kernel then names as such; it can never leave it.
Verdict SharesUserNamespace(int directory) {
  Namespace mine, theirs;
  if (!NamespaceAt(AT_FDCWD, "/proc/self/ns/user", &mine)) {
    // A kernel without user namespaces runs every process in one.
    return errno == ENOENT ? Verdict::kYes : FromError(errno);
  }
  if (!NamespaceAt(directory, "ns/user", &theirs)) return FromError(errno);
  return theirs == mine ? Verdict::kYes : Verdict::kNo;
}

// Whether mountinfo's line `line` shows that the kernel's name of a file on
// the mount `mountId` is the file's path in the reader's view: the line is
// the mount's, the mount holds its whole file system (of a mount of one
// directory, a file moved out of it would be named from the file system's
// root instead) and `path` lies under its mount point. kCannotTell for
// another mount's line.
Verdict LineShowsThePath(std::string_view line, uint64_t mountId, std::string_view path) {
  procfs::MountLine mount;
  if (!procfs::ParseMountLine(line, &mount) || mount.id != mountId) return Verdict::kCannotTell;
  return mount.root == "/" && procfs::PathUnderMountPoint(path, mount.mountPoint) ? Verdict::kYes
                                                                                 : Verdict::kNo;
}

// The mounts of one mount namespace that hold a whole file system, by id,
// as the mountinfo of a thread of it lists them; read again only once the
// kernel says the namespace's mounts changed (poll on a descriptor of that
// file reports POLLPRI), or for another namespace. Guarded by mountLock,
// which no caller holds across anything but this table's reads.
// Constant-initialised: loading the module runs no code.
struct WholeMount {
  uint64_t id;
  size_t at, length;  // of its mount point (as mountinfo writes it) in points
};
CRITICAL_SECTION mountLock;
WholeMount* mounts = nullptr;
size_t mountCount = 0;
char* points = nullptr;
int mountsChanged = -1;  // polled: the namespace's mountinfo, open since the table was read
Namespace mountsOf;

class MountHold {
 public:
  MountHold() { EnterCriticalSection(&mountLock); }
  ~MountHold() { LeaveCriticalSection(&mountLock); }
  MountHold(const MountHold&) = delete;
  MountHold& operator=(const MountHold&) = delete;
};

constexpr char kMountInfo[] = "/proc/thread-self/mountinfo";

// Caller holds mountLock.
void ForgetMountTable() {
  delete[] mounts;
  delete[] points;
  mounts = nullptr;
  points = nullptr;
  mountCount = 0;
  if (mountsChanged >= 0) close(mountsChanged);
  mountsChanged = -1;
}

// Reads the table of the asking thread's namespace, `space`. False, with
// no table and errno set, where it cannot be read whole or memory is
// short. Caller holds mountLock.
bool ReadMountTable(const Namespace& space) {
  ForgetMountTable();
  // Open before the read: a change made while it reads is reported next.
  ScopedDescriptor changed(open(kMountInfo, O_RDONLY | O_CLOEXEC));
  if (!changed) return false;
  // Twice: to size the table, then to fill it; lines the second reading
  // finds beyond the first's room are a change the next poll reports.
  size_t count = 0, bytes = 0;
  auto measure = [&](std::string_view line) {
    procfs::MountLine mount;
    if (procfs::ParseMountLine(line, &mount) && mount.root == "/") {
      ++count;
      bytes += mount.mountPoint.size();
    }
    return true;
  };
  if (!ForEachLine(kMountInfo, measure)) return false;
  mounts = new (std::nothrow) WholeMount[count + 1];
  points = new (std::nothrow) char[bytes + 1];
  if (mounts == nullptr || points == nullptr) {
    ForgetMountTable();
    errno = ENOMEM;
    return false;
  }
  size_t used = 0;
  bool fits = true;
  auto fill = [&](std::string_view line) {
    procfs::MountLine mount;
    if (!procfs::ParseMountLine(line, &mount) || mount.root != "/") return true;
    if (mountCount == count || used + mount.mountPoint.size() > bytes) {
      fits = false;
      return false;
    }
    std::memcpy(points + used, mount.mountPoint.data(), mount.mountPoint.size());
    mounts[mountCount++] = {mount.id, used, mount.mountPoint.size()};
    used += mount.mountPoint.size();
    return true;
  };
  if (!ForEachLine(kMountInfo, fill) || !fits) {
    if (!fits) errno = EAGAIN;
    ForgetMountTable();
    return false;
  }
  std::sort(mounts, mounts + mountCount,
            [](const WholeMount& left, const WholeMount& right) { return left.id < right.id; });
  mountsChanged = changed.release();
  mountsOf = space;
  return true;
}

// Whether the kernel's name of a file on the mount `mountId` is the file's
// path in the asking thread's view, whose mount namespace is `space`: the
// mount is one of that namespace's (mountinfo lists no other) and holds its
// whole file system, and `path` lies under its mount point. Where the table
// cannot be had, from mountinfo itself, a line longer than a read judged by
// its start.
Verdict MountShowsThePath(uint64_t mountId, std::string_view path, const Namespace& space) {
  {
    MountHold hold;
    bool current = mountsChanged >= 0 && mountsOf == space;
    if (current) {
      pollfd changed = {mountsChanged, POLLPRI, 0};
      current = poll(&changed, 1, 0) == 0;
    }
    if (current || ReadMountTable(space)) {
      WholeMount* const end = mounts + mountCount;
      const WholeMount* found = std::lower_bound(
          mounts, end, mountId, [](const WholeMount& mount, uint64_t id) { return mount.id < id; });
      if (found == end || found->id != mountId) return Verdict::kNo;
      return procfs::PathUnderMountPoint(path, std::string_view(points + found->at, found->length))
                 ? Verdict::kYes
                 : Verdict::kNo;
    }
  }
  Verdict verdict = Verdict::kNo;
  const bool read = ForEachLine(kMountInfo, [&](std::string_view line) {
    const Verdict byLine = LineShowsThePath(line, mountId, path);
    if (byLine == Verdict::kCannotTell) return true;
    verdict = byLine;
    return false;
  });
  return read ? verdict : FromError(errno);
}

}  // namespace

ImageFile ReadImageFile(int directory, const char* name) {
  Executable executable;
  ReadFile(directory, name, 0, false, &executable);
  return executable.file;
}

ssize_t ShownExecutablePath(int directory, char* path, size_t size) {
  // The file first, then the process's namespace, then the file's name:
  // should the process start another program, or put another file in its
  // place, in between, the name is that file's, which the one read before
  // does not match, and it is not shown.
  Executable executable;
  if (!ReadFile(directory, "exe", 0, true, &executable)) return Unreadable(errno) ? 0 : -1;
  if (!executable.file.known) return 0;
  const Verdict ownUsers = SharesUserNamespace(directory);
  if (ownUsers != Verdict::kYes) return ownUsers == Verdict::kMayPass ? -1 : 0;
  const ssize_t length = readlinkat(directory, "exe", path, size);
  if (length < 0) return Unreadable(errno) ? 0 : -1;
  // Only a path from the root is one.
  if (static_cast<size_t>(length) >= size || length == 0 || path[0] != '/') return 0;
  path[length] = 0;
  const std::string_view name(path, static_cast<size_t>(length));
  Verdict verdict = NamesTheFileAtHand(path, executable.file);
  // The lookup could not tell without asking a file system, or the name
  // names nothing (a deleted executable, " (deleted)"): the mount decides,
  // for a process of the host's own namespace. A process of another one
  // runs a file of a mount of that namespace (or else of a mount the host
  // cannot tell from such), whose names are that namespace's. Only a kernel
  // that cannot look up as far as it has at hand has the name looked up in
  // full where the mount does not tell.
  if (verdict == Verdict::kCannotTell || verdict == Verdict::kUnsupported) {
    Namespace ours;
    Verdict byMount = SharesNamespace(directory, "ns/mnt", "/proc/thread-self/ns/mnt", &ours);
    if (byMount == Verdict::kYes) {
      byMount = executable.mountKnown ? MountShowsThePath(executable.mountId, name, ours)
                                      : Verdict::kNo;
    }
    if (byMount == Verdict::kYes || byMount == Verdict::kMayPass) {
      verdict = byMount;
    } else {
      verdict = verdict == Verdict::kUnsupported ? NamesTheFile(path, executable.file)
                                                 : Verdict::kNo;
    }
  }
  switch (verdict) {
    case Verdict::kYes:
      return length;
    case Verdict::kMayPass:
      return -1;
    default:
      return 0;
  }
}

void ForgetMounts() {
  MountHold hold;
  ForgetMountTable();
}

}  // namespace tavrel::platform
