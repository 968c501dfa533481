#include "linux/process_source_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "linux/descriptor_posix.h"
#include "linux/executable_linux.h"
#include "linux/task_iterator_linux.h"
#include "linux/task_records_linux.h"
#include "win32/fork.h"

namespace tavrel::platform {
namespace {

// The iterator and its last reading, guarded by sourceLock (a critical
// section of the emulation's, which a forked child makes anew). Constant-
// initialised: loading the module runs no code.
CRITICAL_SECTION sourceLock;
int takers = 0;
int link = -1;  // the iterator's, while it serves
uint64_t linkIdentity = 0;  // TavrelIteratorLinkIdentity of `link`
// Whether it serves, read without the lock: a host without it asks for
// every process it opens.
std::atomic<bool> serving{false};
std::atomic<int> procDirectory{-1};
dev_t procDevice = 0;  // who procDirectory is
ino_t procInode = 0;
uint64_t nanosecondsPerTick = 0;
int64_t boottimeOffset = 0;  // the reader's time namespace's
TaskRecords taskRecords;
size_t recordCount = 0;
// The generation of memory whose reading the records are (a forked copy's
// are its parent's); 0 while none is whole.
uint32_t readingGeneration = 0;
size_t lastFound = 0;      // the record the last lookup found

class SourceHold {
 public:
  SourceHold() { EnterCriticalSection(&sourceLock); }
  ~SourceHold() { LeaveCriticalSection(&sourceLock); }
  SourceHold(const SourceHold&) = delete;
  SourceHold& operator=(const SourceHold&) = delete;
};

// The descriptors held while the source is taken (/proc's and the
// iterator's link) are the host's to close as well: a host that closes
// every descriptor it does not know of (a daemon, after fork) and opens its
// own may get the same number. So each is known by what it is, not by its
// number, checked once a cycle and before it is closed; a number that names
// something else now is forgotten, never closed.

// Whether `descriptor` is a directory of a proc file system; its identity.
bool IsProc(int descriptor, dev_t* device, ino_t* inode) {
  struct stat status;
  struct statfs fileSystem;
  if (fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode) ||
      fstatfs(descriptor, &fileSystem) != 0 || fileSystem.f_type != PROC_SUPER_MAGIC) {
    return false;
  }
  *device = status.st_dev;
  *inode = status.st_ino;
  return true;
}

bool IsHeldProc(int descriptor) {
  dev_t device = 0;
  ino_t inode = 0;
  return IsProc(descriptor, &device, &inode) && device == procDevice && inode == procInode;
}

// Opens /proc to hold, where it is a proc file system. Caller holds
// sourceLock.
void HoldProc() {
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  if (!IsProc(proc, &procDevice, &procInode)) {
    close(proc);
    return;
  }
  procDirectory.store(proc, std::memory_order_release);
}

// Whether this process may ask for the iterator and have it serve, from
// its status in the /proc held (procfs::TaskIteratorMayServe) and its user
// namespace, and the BTF the program's relocation needs is there. Asking where the kernel would
// refuse costs a failing call at every Start; under a seccomp filter the
// call alone may kill the host.
bool MayAskForTheIterator(int proc) {
  if (faccessat(AT_FDCWD, "/sys/kernel/btf/vmlinux", R_OK, AT_EACCESS) != 0) return false;
  // Capabilities count for BPF only in the initial user namespace.
  ScopedDescriptor map(openat(proc, "self/uid_map", O_RDONLY | O_CLOEXEC));
  char mapText[256];
  const ssize_t mapLength = map ? ReadWhole(map.get(), mapText, sizeof mapText) : -1;
  if (mapLength <= 0 ||
      !procfs::IsInitialUserNamespace(std::string_view(mapText, static_cast<size_t>(mapLength)))) {
    return false;
  }
  // The lines wanted, out of a text whose lines before them (the groups)
  // may be long.
  char lines[512];
  size_t held = 0;
  const bool read = ForEachLineAt(proc, "self/status", [&](std::string_view line) {
    const bool wanted = line.substr(0, 8) == "Seccomp:" || line.substr(0, 7) == "CapEff:" ||
                        line.substr(0, 7) == "NStgid:";
    if (wanted && held + line.size() + 1 <= sizeof lines) {
      std::memcpy(lines + held, line.data(), line.size());
      held += line.size();
      lines[held++] = '\n';
    }
    return true;
  });
  procfs::ProcessStanding standing;
  return read && procfs::ParseProcessStanding(std::string_view(lines, held), &standing) &&
         procfs::TaskIteratorMayServe(standing);
}

// The boot time offset /proc adds to every start time it gives this
// process: that of its own time namespace, 0 where the kernel has none.
// timens_offsets tells those of the namespace the process's children start
// in, which is its own unless it made another for them; then its own are
// not told, and false.
bool ReaderBoottimeOffset(int proc, int64_t* offset) {
  struct stat own, children;
  const bool hasOwn = fstatat(proc, "self/ns/time", &own, 0) == 0;
  const bool hasChildren = fstatat(proc, "self/ns/time_for_children", &children, 0) == 0;
  if (!hasOwn && !hasChildren) {
    *offset = 0;
    return true;
  }
  if (!hasOwn || !hasChildren || own.st_dev != children.st_dev || own.st_ino != children.st_ino) {
    return false;
  }
  ScopedDescriptor file(openat(proc, "self/timens_offsets", O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  char text[256];
  const ssize_t length = ReadWhole(file.get(), text, sizeof text);
  return length > 0 &&
         procfs::ParseBoottimeOffset(std::string_view(text, static_cast<size_t>(length)), offset);
}

// Reads every record of a new pass of the iterator into the records. Caller
// holds sourceLock.
bool ReadTasks() {
  ScopedDescriptor reading(TavrelOpenTaskReading(link));
  if (!reading) return false;
  recordCount = 0;
  size_t held = 0;  // bytes
  for (;;) {
    // Room for many records at a time; a read may end inside one, which
    // the next read goes on with.
    const size_t room = taskRecords.Room();
    if (room * sizeof(TavrelTaskRecord) - held < 256 * sizeof(TavrelTaskRecord)) {
      if (!taskRecords.Reserve(room < 1024 ? 2048 : room * 2, held)) return false;
      continue;
    }
    char* into = reinterpret_cast<char*>(taskRecords.Records()) + held;
    const ssize_t count = read(reading.get(), into, room * sizeof(TavrelTaskRecord) - held);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) break;
    held += static_cast<size_t>(count);
  }
  recordCount = held / sizeof(TavrelTaskRecord);
  TavrelTaskRecord* records = taskRecords.Records();
  // The iterator walks the processes in the order of their numbers.
  auto byNumber = [](const TavrelTaskRecord& left, const TavrelTaskRecord& right) {
    return left.processId < right.processId;
  };
  if (!std::is_sorted(records, records + recordCount, byNumber)) {
    std::sort(records, records + recordCount, byNumber);
  }
  DWORD* numbers = taskRecords.Numbers();
  for (size_t i = 0; i < recordCount; ++i) numbers[i] = records[i].processId;
  lastFound = 0;
  return true;
}

// A device number in the kernel's encoding (major << 20 | minor), in that of
// an image file (major << 32 | minor, as statx gives them).
uint64_t ImageDevice(uint32_t kernelDevice) {
  return static_cast<uint64_t>(kernelDevice >> 20) << 32 | (kernelDevice & 0xFFFFF);
}

void ToProcessStat(const TavrelTaskRecord& record, procfs::ProcessStat* stat) {
  procfs::ProcessStat reading;
  reading.state = procfs::StateLetter(record.state, record.exitState);
  const procfs::TaskTimes times = {record.userTime, record.systemTime, record.runTime,
                                   record.previousUserTime, record.previousSystemTime};
  procfs::TicksOfTask(times, nanosecondsPerTick, &reading.userTicks, &reading.systemTicks);
  reading.startTicks =
      (record.startBoottime + static_cast<uint64_t>(boottimeOffset)) / nanosecondsPerTick;
  reading.kernelThread = (record.flags & procfs::kKernelThreadFlag) != 0;
  if (record.executableInode != 0) {
    reading.imageFile.device = ImageDevice(record.executableDevice);
    reading.imageFile.inode = record.executableInode;
    reading.imageFile.known = true;
    reading.imageFile.programsStarted = record.programsStarted;
    reading.imageFile.programsStartedKnown = true;
  }
  // The stamp of what /proc/<pid>/stat gives too. (A host that may load
  // the iterator without the right to trace every process, CAP_BPF and
  // CAP_PERFMON alone, reads other users' code addresses here that /proc
  // hides from it: for those the two stamps differ.)
  const std::string_view command(record.command, strnlen(record.command, sizeof record.command));
  reading.programStamp = procfs::ProgramStamp(command, reading.state, reading.kernelThread, true,
                                              record.startCode, record.endCode);
  *stat = reading;
}

// The record of a process in the records read, or null.
const TavrelTaskRecord* RecordOf(DWORD processId) {
  const DWORD* numbers = taskRecords.Numbers();
  const size_t index =
      static_cast<size_t>(std::lower_bound(numbers, numbers + recordCount, processId) - numbers);
  return index < recordCount && numbers[index] == processId ? taskRecords.Records() + index
                                                            : nullptr;
}

// Whether a reading of the iterator agrees with the /proc the layer holds:
// it holds this process by its number, with the start time /proc gives it.
// Where it does not, the reading's numbers or times are not /proc's (a
// kernel whose types the program misreads, a time namespace misread) and
// /proc must serve. Caller holds sourceLock.
bool ReadingAgreesWithProc(int proc) {
  if (!ReadTasks()) return false;
  const DWORD self = static_cast<DWORD>(getpid());
  const TavrelTaskRecord* record = RecordOf(self);
  if (record == nullptr) return false;
  char path[24];
  const int length = std::snprintf(path, sizeof path, "%u/stat", self);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return false;
  ScopedDescriptor file(openat(proc, path, O_RDONLY | O_CLOEXEC));
  char text[1024];
  const ssize_t read = file ? ReadWhole(file.get(), text, sizeof text) : -1;
  procfs::ProcessStat fromProc, fromReading;
  if (read <= 0 ||
      !procfs::ParseProcessStat(std::string_view(text, static_cast<size_t>(read)), &fromProc)) {
    return false;
  }
  ToProcessStat(*record, &fromReading);
  return fromReading.startTicks == fromProc.startTicks;
}

}  // namespace

void TakeProcessSource() {
  SourceHold hold;
  if (takers++ > 0) return;
  HoldProc();
  const int proc = procDirectory.load(std::memory_order_relaxed);
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // /proc's ticks are whole divisions of a second on every system of today.
  if (proc < 0 || ticksPerSecond <= 0 || 1000000000 % ticksPerSecond != 0) return;
  nanosecondsPerTick = 1000000000 / static_cast<uint64_t>(ticksPerSecond);
  if (!MayAskForTheIterator(proc) || !ReaderBoottimeOffset(proc, &boottimeOffset)) return;
  link = TavrelAttachTaskIterator();
  if (link < 0) return;
  linkIdentity = TavrelIteratorLinkIdentity(link);
  if (linkIdentity == 0 || !ReadingAgreesWithProc(proc)) {
    close(link);
    link = -1;
    return;
  }
  serving.store(true, std::memory_order_relaxed);
}

void CheckHeldDescriptors() {
  SourceHold hold;
  if (takers == 0) return;
  const int proc = procDirectory.load(std::memory_order_relaxed);
  if (proc >= 0 && !IsHeldProc(proc)) {
    procDirectory.store(-1, std::memory_order_release);
    HoldProc();
  }
  if (link >= 0 && TavrelIteratorLinkIdentity(link) != linkIdentity) {
    serving.store(false, std::memory_order_relaxed);
    readingGeneration = 0;
    link = -1;
  }
}

void LetGoOfProcessSource() {
  SourceHold hold;
  if (takers == 0 || --takers > 0) return;
  serving.store(false, std::memory_order_relaxed);
  readingGeneration = 0;
  const int held = link;
  link = -1;
  if (held >= 0 && TavrelIteratorLinkIdentity(held) == linkIdentity) close(held);
  const int proc = procDirectory.exchange(-1, std::memory_order_acq_rel);
  if (proc >= 0 && IsHeldProc(proc)) close(proc);
  recordCount = 0;
  taskRecords.Free();
  ForgetMounts();
}

bool ProcessSourceIsTaskIterator() { return serving.load(std::memory_order_relaxed); }

int ProcDirectory() { return procDirectory.load(std::memory_order_acquire); }

bool EnumerateFromTaskIterator(DWORD* processIds, size_t room, size_t* stored) {
  if (!serving.load(std::memory_order_relaxed)) return false;
  SourceHold hold;
  if (link < 0) return false;
  readingGeneration = 0;
  if (!ReadTasks()) return false;
  readingGeneration = ForkGeneration();
  const TavrelTaskRecord* records = taskRecords.Records();
  size_t count = 0;
  for (size_t i = 0; i < recordCount && count < room; ++i) {
    if (records[i].processId != 0) processIds[count++] = records[i].processId;
  }
  *stored = count;
  return true;
}

bool ReadingOfProcess(DWORD processId, procfs::ProcessStat* stat) {
  if (!serving.load(std::memory_order_relaxed)) return false;
  SourceHold hold;
  if (link < 0 || readingGeneration == 0 || readingGeneration != ForkGeneration()) return false;
  // The cycle asks in the table's order, mostly that of the numbers: the
  // record after the last one found, as a rule.
  const DWORD* numbers = taskRecords.Numbers();
  size_t index = lastFound + 1;
  if (index >= recordCount || numbers[index] != processId) {
    index = static_cast<size_t>(std::lower_bound(numbers, numbers + recordCount, processId) -
                                numbers);
    if (index == recordCount || numbers[index] != processId) return false;
  }
  lastFound = index;
  ToProcessStat(taskRecords.Records()[index], stat);
  return true;
}

}  // namespace tavrel::platform
