// Processes on Linux: the process-status and process calls the module makes,
// over /proc.
//
// A process handle holds an open descriptor of the process's /proc/<pid>/stat
// (and, for the rights that need more, of its /proc/<pid> directory). The
// kernel ties such descriptors to the process itself, not to its number:
// once the process is gone they answer ESRCH, even if its pid has gone to a
// new process meanwhile. So a handle never reads another process's figures.
//
// Where the kernel's task iterator serves (process_source_linux.h), a
// process it read in the cycle's enumeration is opened from that reading,
// which its start time ties to the process, and its times are the
// reading's: the cycle makes no system call per process.
//
// A process that has exited but not yet been reaped (a zombie) still exists,
// as a Windows process does while someone holds it: it can be opened and its
// final times read, but it has no executable any more.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "linux/descriptor_posix.h"
#include "linux/executable_linux.h"
#include "linux/process_source_linux.h"
#include "linux/procfs_linux.h"
#include "platform/backend_posix.h"
#include "platform/kernel_posix.h"
#include "platform/slot_pool.h"
#include "text/utf.h"
#include "win32/fork.h"
#include "win32/scoped_handle.h"
#include "win32/win32_contract.h"

namespace tavrel::platform {
namespace {

constexpr DWORD kGrantableAccess =
    PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ;

// The rights a handle holds are the kernel emulation's to check.
struct LinuxProcess {
  pid_t pid = 0;
  // Of the last GetProcessTimes: what its reading tells of the program. The
  // file the process runs is known only where the reading carries it (the
  // task iterator's does); /proc does not, so from there it is read when
  // asked for.
  uint64_t programStamp = 0;
  ImageFile imageFile;
  ScopedDescriptor stat;       // /proc/<pid>/stat, where no reading serves
  ScopedDescriptor directory;  // /proc/<pid>, for the rights that read more
  bool hasReading = false;     // the task iterator's reading of the process
  procfs::ProcessStat reading;
  uint64_t unshown = 0;  // what this handle's module file name call left in unshownProcess
};

// The process whose path the last module file name call found not to show,
// while that call's handle is open: the generation of memory the call was
// made in, and the inode of the process's /proc/<pid>, which stays the
// same while a descriptor of it is open (a new process given the number has
// another). The image name call that follows on another handle of the same
// process (the path query asks for both in turn) takes the verdict rather
// than making the checks again. 0: none.
std::atomic<uint64_t> unshownProcess{0};

// The process of a directory descriptor, as unshownProcess holds it; 0
// where it cannot be told.
uint64_t UnshownIdentity(int directory) {
  struct stat status;
  if (fstat(directory, &status) != 0 || status.st_ino == 0 || status.st_ino > UINT32_MAX) return 0;
  return static_cast<uint64_t>(ForkGeneration()) << 32 | status.st_ino;
}

// Opened and closed for every process in every cycle: kept in a few slots
// of the module's own, as their handles are.
SlotPool<LinuxProcess, 4> processes;

void CloseProcess(void* object) {
  auto* process = static_cast<LinuxProcess*>(object);
  uint64_t kept = process->unshown;
  if (kept != 0) unshownProcess.compare_exchange_strong(kept, 0, std::memory_order_relaxed);
  processes.Unmake(process);
}

// The process behind a handle, or null.
LinuxProcess* ProcessOf(HANDLE handle) {
  return static_cast<LinuxProcess*>(BackendObject(handle, ObjectKind::Process));
}

// The text of a process's stat, read afresh through the descriptor the handle
// keeps, or one opened in its directory. The line is far shorter than the
// buffers given, and the kernel hands it whole to the first read.
ssize_t ReadStat(const LinuxProcess& process, char* buffer, size_t size) {
  if (process.stat) return ReadAt(process.stat.get(), buffer, size, 0);
  ScopedDescriptor stat(openat(process.directory.get(), "stat", O_RDONLY | O_CLOEXEC));
  return stat ? ReadAt(stat.get(), buffer, size, 0) : -1;
}

// The target of /proc/<pid>/exe, or -1 where the caller may not read it
// (another user's process), where there is none (a kernel thread, a zombie)
// or the process is gone. Only what the right to read memory takes: the
// path is not for showing (ShownExecutablePath).
ssize_t ExecutableLink(int directory, char* buffer, size_t size) {
  return readlinkat(directory, "exe", buffer, size);
}

// Copies UTF-8 text into a UTF-16 buffer of `size` units as the Win32 name
// calls do: cut to size - 1 units and terminated. Returns the units copied.
DWORD CopyName(std::string_view text, LPWSTR name, DWORD size) {
  if (size == 0) return 0;
  const size_t room = size - 1;
  if (room > 0) name[room - 1] = 0;
  const size_t needed = Utf8ToUtf16(text, name, room);
  size_t copied = needed <= room ? needed : room;
  // A surrogate pair that does not fit whole is left out, one unit short.
  // (Paths hold no NUL, so a 0 in the last place means nothing landed there.)
  if (needed > room && room > 0 && name[room - 1] == 0) copied = room - 1;
  name[copied] = 0;
  return static_cast<DWORD>(copied);
}

// The name of a process whose path is not shown: its command name, in
// square brackets for a kernel thread and in parentheses for any other
// process (procfs::ShownName). Never a path: the command name is the
// process's own choice (argv[0] and prctl set it), and so is every other
// text in /proc that could stand for one, so a name that could pass for a
// path would let any process choose the path it is listed under.
size_t DisplayName(const LinuxProcess& process, char* buffer, size_t size) {
  char text[1024];
  const ssize_t length = ReadStat(process, text, sizeof text);
  if (length <= 0) return 0;
  return procfs::ShownName(std::string_view(text, static_cast<size_t>(length)), buffer, size);
}

}  // namespace

// kernel32's QueryFullProcessImageNameW, which the module binds by name: the
// executable's path where the host can tell it names the file the process
// runs (ShownExecutablePath), as the kernel gives it (a deleted executable
// with the kernel's " (deleted)" suffix); otherwise (a kernel thread, a
// zombie, another user's process where the host is not root, a process
// whose path is that of another mount namespace, a process of another user
// namespace) its name in place of a path: "[kworker/0:1]" for a kernel
// thread, "(sshd)" for any other process. Nothing the process chose is ever
// given as a path.
BOOL AnswerQueryFullProcessImageNameW(HANDLE handle, DWORD flags, LPWSTR name, PDWORD size) {
  LinuxProcess* process = ProcessOf(handle);
  // Only the Win32 form exists here; the native form (flag 1) does not.
  if (process == nullptr || flags != 0 || name == nullptr || size == nullptr ||
      !process->directory) {
    return FALSE;
  }
  char path[4096];
  ssize_t length = 0;
  const uint64_t unshown = unshownProcess.load(std::memory_order_relaxed);
  if (unshown == 0 || UnshownIdentity(process->directory.get()) != unshown) {
    length = ShownExecutablePath(process->directory.get(), path, sizeof path);
  }
  // A failure that may pass (a want of memory) fails the call, so that the
  // path is looked up again later; a lasting one gives the name.
  if (length == 0) length = static_cast<ssize_t>(DisplayName(*process, path, sizeof path));
  if (length <= 0) return FALSE;
  const std::string_view text(path, static_cast<size_t>(length));
  // The whole name and its terminator must fit; nothing is cut.
  if (Utf8ToUtf16(text, nullptr, 0) + 1 > *size) return FALSE;
  *size = CopyName(text, name, *size);
  return TRUE;
}

namespace {

// "/proc/<pid>/" and `leaf` into `path`, terminated: made for every process
// in every cycle, so without the formatting of printf.
void ProcPath(DWORD processId, const char* leaf, char (&path)[32]) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + processId % 10);
    processId /= 10;
  } while (processId != 0);
  char* at = path;
  for (const char c : {'/', 'p', 'r', 'o', 'c', '/'}) *at++ = c;
  while (count > 0) *at++ = digits[--count];
  *at++ = '/';
  while (*leaf != 0 && at < path + sizeof path - 1) *at++ = *leaf++;
  *at = 0;
}

// Opens a file of /proc by its path, relative to the descriptor of /proc the
// layer holds where it holds one.
int OpenInProc(const char* path, int flags) {
  constexpr size_t kProc = sizeof "/proc/" - 1;
  const int proc = ProcDirectory();
  return proc >= 0 ? openat(proc, path + kProc, flags) : open(path, flags);
}

}  // namespace

HANDLE AnswerOpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
  if (processId == 0 || desiredAccess == 0 || !GrantsAll(kGrantableAccess, desiredAccess)) {
    errno = EINVAL;
    return nullptr;
  }
  char path[32];
  ProcPath(processId, "stat", path);
  LinuxProcess* process = processes.Make();
  if (process == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  process->pid = static_cast<pid_t>(processId);
  // A process exists while the cycle's reading holds it, or its stat can be
  // opened. Each failure leaves its reason in errno, which GetLastError
  // reports: a want of descriptors or memory is not the end of the process.
  process->hasReading = ReadingOfProcess(processId, &process->reading);
  if (!process->hasReading) process->stat.reset(OpenInProc(path, O_RDONLY | O_CLOEXEC));
  bool granted = process->hasReading || process->stat.valid();
  if (granted && (desiredAccess & (PROCESS_VM_READ | PROCESS_QUERY_LIMITED_INFORMATION)) != 0) {
    path[std::strlen(path) - 5] = 0;  // "/proc/<pid>"
    process->directory.reset(OpenInProc(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    granted = process->directory.valid();
    // Reading a process's memory is what the kernel allows for its
    // executable link: the same user, or root. A process without one (a
    // kernel thread, a zombie) has no memory to read either.
    char link[8];
    if (granted && (desiredAccess & PROCESS_VM_READ) != 0 &&
        ExecutableLink(process->directory.get(), link, sizeof link) < 0) {
      if (errno == ENOENT || errno == EPERM) errno = EACCES;
      granted = false;
    }
  }
  if (!granted) {
    const int error = errno;
    processes.Unmake(process);
    errno = error;
    return nullptr;
  }
  HANDLE handle = CreateBackendHandle(ObjectKind::Process, process, CloseProcess,
                                      ProcessAccessHeld(desiredAccess));
  if (handle == nullptr) {
    processes.Unmake(process);
    errno = ENOMEM;
  }
  return handle;
}

BOOL AnswerGetProcessTimes(HANDLE handle, FILETIME* creationTime, FILETIME* exitTime,
                           FILETIME* kernelTime, FILETIME* userTime) {
  LinuxProcess* process = ProcessOf(handle);
  if (process == nullptr) return FALSE;
  procfs::ProcessStat stat;
  if (process->hasReading) {
    stat = process->reading;
  } else {
    char text[1024];
    const ssize_t length = ReadStat(*process, text, sizeof text);
    if (length <= 0 ||
        !procfs::ParseProcessStat(std::string_view(text, static_cast<size_t>(length)), &stat)) {
      return FALSE;  // gone since it was opened
    }
  }
  const uint64_t ticksPerSecond = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  *creationTime = ToFileTime(procfs::TicksTo100ns(stat.startTicks, ticksPerSecond));
  *exitTime = ToFileTime(0);
  *kernelTime = ToFileTime(procfs::TicksTo100ns(stat.systemTicks, ticksPerSecond));
  *userTime = ToFileTime(procfs::TicksTo100ns(stat.userTicks, ticksPerSecond));
  process->programStamp = stat.programStamp;
  process->imageFile = stat.imageFile;
  return TRUE;
}

uint64_t AnswerProcessImageStamp(HANDLE handle) {
  LinuxProcess* process = ProcessOf(handle);
  return process != nullptr ? process->programStamp : 0;
}

ImageFile AnswerProcessImageFile(HANDLE handle) {
  LinuxProcess* process = ProcessOf(handle);
  if (process == nullptr) return ImageFile();
  // A reading that says the process runs no program (a kernel thread, a
  // zombie) leaves nothing to read.
  if (process->imageFile.known || process->programStamp == 0) return process->imageFile;
  // While the task iterator serves, a file is named as the kernel holds it
  // (the device of its file system's superblock), which statx may name
  // otherwise (a btrfs subvolume, an overlay mount): files read one way are
  // compared only with files read the same way, so here none is read.
  if (process->hasReading || ProcessSourceIsTaskIterator()) return ImageFile();
  // By the process's number: the handle keeps no descriptor of its
  // directory. Should the process end and its number go to another one
  // since the times were read, the next cycle drops the record by its start
  // time.
  char path[32];
  ProcPath(static_cast<DWORD>(process->pid), "exe", path);
  const int proc = ProcDirectory();
  return proc >= 0 ? ReadImageFile(proc, path + sizeof "/proc/" - 1) : ReadImageFile(AT_FDCWD, path);
}

ImageFile AnswerProcessImageFileAtHand(HANDLE handle) {
  LinuxProcess* process = ProcessOf(handle);
  return process != nullptr && process->hasReading ? process->imageFile : ImageFile();
}

DWORD AnswerGetModuleFileNameExW(HANDLE handle, HMODULE module, LPWSTR fileName, DWORD size) {
  // Only the executable itself has a name here: no module is ever listed.
  // Its path where the host can tell it is the file the process runs.
  LinuxProcess* process = ProcessOf(handle);
  if (process == nullptr || module != nullptr || size == 0) return 0;
  char path[4096];
  const ssize_t length = ShownExecutablePath(process->directory.get(), path, sizeof path);
  if (length == 0 && process->unshown == 0) {
    process->unshown = UnshownIdentity(process->directory.get());
    if (process->unshown != 0) unshownProcess.store(process->unshown, std::memory_order_relaxed);
  }
  if (length <= 0) return 0;
  return CopyName(std::string_view(path, static_cast<size_t>(length)), fileName, size);
}

BOOL AnswerEnumProcesses(DWORD* processIds, DWORD size, DWORD* bytesReturned) {
  if (processIds == nullptr || bytesReturned == nullptr) return FALSE;
  CheckHeldDescriptors();
  size_t read = 0;
  if (EnumerateFromTaskIterator(processIds, size / sizeof(DWORD), &read)) {
    *bytesReturned = static_cast<DWORD>(read * sizeof(DWORD));
    return TRUE;
  }
  ScopedDescriptor proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return FALSE;
  const size_t room = size / sizeof(DWORD);
  size_t stored = 0;
  // Read in the order the directory lists its entries; the numeric ones are
  // the processes, kernel threads included.
  alignas(8) char entries[16384];
  for (;;) {
    const ssize_t count = getdents64(proc.get(), entries, sizeof entries);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return FALSE;
    if (count == 0) break;
    for (ssize_t at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      uint64_t id = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9' && id <= 0xFFFFFFFFu; ++digit) {
        id = id * 10 + static_cast<uint64_t>(*digit - '0');
      }
      if (*digit != 0 || digit == entry->d_name || id == 0 || id > 0xFFFFFFFFu) continue;
      if (stored == room) {  // as on Windows: the ids that do not fit are left out
        *bytesReturned = static_cast<DWORD>(stored * sizeof(DWORD));
        return TRUE;
      }
      processIds[stored++] = static_cast<DWORD>(id);
    }
  }
  *bytesReturned = static_cast<DWORD>(stored * sizeof(DWORD));
  return TRUE;
}

}  // namespace tavrel::platform

// The reason the thread's last call of this layer failed, left in errno.
DWORD GetLastError() {
  switch (errno) {
    case ENOENT:
    case ESRCH:
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}
