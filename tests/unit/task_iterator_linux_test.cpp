// The Linux layer's privileged source, the kernel's task iterator, on real
// processes: what it reads agrees with /proc, and where it cannot load the
// layer reads /proc without a word.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "linux/process_source_linux.h"
#include "linux/procfs_linux.h"
#include "tests/double/kernel_instruments.h"
#include "win32/process_image.h"
#include "win32/win32_contract.h"

// The system calls the layer makes through syscall() go through here (the
// test is linked with --wrap=syscall): those of bpf are counted. Every call
// made through syscall() in this program (bpf's, seccomp's) passes at most
// three arguments after the number; five are read, as many as registers
// carry.
std::atomic<int> bpfCalls{0};
extern "C" long __real_syscall(long number, ...);
extern "C" long __wrap_syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long values[5];
  for (long& value : values) value = va_arg(arguments, long);
  va_end(arguments);
  if (number == SYS_bpf) bpfCalls.fetch_add(1);
  return __real_syscall(number, values[0], values[1], values[2], values[3], values[4]);
}

namespace tavrel::platform {
namespace {

constexpr uint64_t kTicksPerSecond = 100;  // /proc's, on every system of today

std::string SelfPath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

// A child of this program in one of the modes of main() below, ended when
// the test ends. The constructor returns once the child says it is ready.
class Child {
 public:
  explicit Child(const char* mode) {
    int ready[2];
    if (pipe(ready) != 0) return;
    const std::string self = SelfPath();
    id_ = fork();
    if (id_ == 0) {
      dup2(ready[1], 3);
      execl(self.c_str(), self.c_str(), mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char byte = 0;
    if (id_ < 0 || read(ready[0], &byte, 1) != 1) id_ = 0;
    close(ready[0]);
  }
  ~Child() {
    if (id_ <= 0) return;
    kill(id_, SIGKILL);
    waitpid(id_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  DWORD id() const { return static_cast<DWORD>(id_ > 0 ? id_ : 0); }

 private:
  pid_t id_ = 0;
};

// A process's figures as /proc/<pid>/stat gives them now.
bool ReadProc(DWORD processId, procfs::ProcessStat* stat) {
  const std::string path = "/proc/" + std::to_string(processId) + "/stat";
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char text[1024];
  const ssize_t length = read(file, text, sizeof text);
  close(file);
  return length > 0 && procfs::ParseProcessStat(std::string_view(text, length), stat);
}

// Every process /proc lists, read one after the other.
std::map<DWORD, procfs::ProcessStat> ReadAllProc() {
  std::map<DWORD, procfs::ProcessStat> all;
  DIR* proc = opendir("/proc");
  while (const dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    procfs::ProcessStat stat;
    if (*end == 0 && id != 0 && ReadProc(static_cast<DWORD>(id), &stat)) {
      all[static_cast<DWORD>(id)] = stat;
    }
  }
  if (proc != nullptr) closedir(proc);
  return all;
}

uint64_t Ticks(const procfs::ProcessStat& stat) { return stat.userTicks + stat.systemTicks; }
uint64_t Units(uint64_t ticks) { return procfs::TicksTo100ns(ticks, kTicksPerSecond); }

// The layer's enumeration: the ids, read from the task iterator where it serves.
std::vector<DWORD> Enumerate() {
  std::vector<DWORD> ids(1 << 20);
  DWORD bytes = 0;
  if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return {};
  ids.resize(bytes / sizeof(DWORD));
  return ids;
}

// A process's times and start through the layer's handle.
struct LayerTimes {
  uint64_t time = 0, creation = 0, stamp = 0;
};
bool ReadLayer(DWORD processId, LayerTimes* times) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  FILETIME creation, exit, kernel, user;
  const bool read = GetProcessTimes(process, &creation, &exit, &kernel, &user);
  if (read) {
    times->time = FromFileTime(kernel) + FromFileTime(user);
    times->creation = FromFileTime(creation);
    times->stamp = ProcessImageStamp(process);
  }
  CloseHandle(process);
  return read;
}

// The total of all processors' time in /proc/stat, in ticks.
uint64_t AllProcessorsTicks() {
  const int file = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  char text[4096];
  const ssize_t length = file >= 0 ? read(file, text, sizeof text - 1) : -1;
  if (file >= 0) close(file);
  if (length <= 0) return 0;
  text[length] = 0;
  unsigned long long fields[8] = {};
  std::sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &fields[0], &fields[1],
              &fields[2], &fields[3], &fields[4], &fields[5], &fields[6], &fields[7]);
  uint64_t total = 0;
  for (const unsigned long long field : fields) total += field;
  return total;
}

class TaskIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The monitor's hold from Start to Stop.
    ntdll_ = LoadLibraryW(u"ntdll.dll");
    ASSERT_NE(ntdll_, nullptr);
    if (!ProcessSourceIsTaskIterator()) {
      GTEST_SKIP() << "the kernel's task iterator cannot load here (it needs root, or CAP_BPF "
                      "with CAP_PERFMON, a kernel of 5.17 or later and its BTF in "
                      "/sys/kernel/btf/vmlinux): the layer reads /proc";
    }
  }
  void TearDown() override {
    if (ntdll_ != nullptr) FreeLibrary(ntdll_);
  }

 private:
  HMODULE ntdll_ = nullptr;
};

TEST_F(TaskIteratorTest, EveryProcessAgreesWithProcReadAroundTheSameCycle) {
  Child spinning("--spin");
  Child endedThreads("--ended-threads");
  Child liveThreads("--live-threads");
  ASSERT_NE(spinning.id(), 0u);
  ASSERT_NE(endedThreads.id(), 0u);
  ASSERT_NE(liveThreads.id(), 0u);
  // What the threads spun, a quarter of a second between them: those that
  // ended, where the one thread left only waits, and those that live on
  // waiting. Read before any reading of
  // /proc here, which would leave the kernel's split of it for the iterator
  // to hand out.
  Enumerate();
  for (const Child* child : {&endedThreads, &liveThreads}) {
    LayerTimes spun;
    ASSERT_TRUE(ReadLayer(child->id(), &spun));
    EXPECT_GE(spun.time, Units(kTicksPerSecond / 4));
  }

  const auto before = ReadAllProc();
  const std::vector<DWORD> ids = Enumerate();
  std::map<DWORD, LayerTimes> layer;
  for (const DWORD id : ids) {
    LayerTimes times;
    if (ReadLayer(id, &times)) layer[id] = times;
  }
  const auto after = ReadAllProc();
  ASSERT_GT(layer.size(), 2u);

  size_t compared = 0;
  for (const auto& [id, times] : layer) {
    const auto was = before.find(id), is = after.find(id);
    // A process that came or went, or whose id went to another, meanwhile.
    if (was == before.end() || is == after.end() ||
        was->second.startTicks != is->second.startTicks) {
      continue;
    }
    ++compared;
    SCOPED_TRACE("process " + std::to_string(id));
    EXPECT_EQ(times.creation, Units(was->second.startTicks));
    // Between the readings of /proc before and after: at most their growth
    // apart from either, and within one tick of both where it did not grow.
    EXPECT_GE(times.time, Units(Ticks(was->second)));
    EXPECT_LE(times.time, Units(Ticks(is->second)));
    // The stamp /proc's text gives, where it stayed meanwhile: whichever
    // source reads a process, the same program is the same stamp.
    if (was->second.programStamp == is->second.programStamp) {
      EXPECT_EQ(times.stamp, was->second.programStamp);
    }
  }
  EXPECT_GT(compared, layer.size() / 2);

  for (const Child* child : {&spinning, &endedThreads, &liveThreads}) {
    ASSERT_EQ(layer.count(child->id()), 1u) << "a child is missing";
    // The file it runs, as statx gives it where the file system names its
    // files as the kernel holds them.
    procfs::ProcessStat reading;
    ASSERT_TRUE(ReadingOfProcess(child->id(), &reading));
    ASSERT_TRUE(reading.imageFile.known);
    struct statx executable;
    struct statfs fileSystem;
    const std::string exe = "/proc/" + std::to_string(child->id()) + "/exe";
    ASSERT_EQ(statx(AT_FDCWD, exe.c_str(), 0, STATX_INO, &executable), 0);
    ASSERT_EQ(statfs(exe.c_str(), &fileSystem), 0);
    // A btrfs subvolume and an overlay mount give statx devices (and an
    // overlay inodes) of their own.
    if (fileSystem.f_type != BTRFS_SUPER_MAGIC && fileSystem.f_type != OVERLAYFS_SUPER_MAGIC) {
      EXPECT_EQ(reading.imageFile.inode, executable.stx_ino);
      EXPECT_EQ(reading.imageFile.device,
                static_cast<uint64_t>(executable.stx_dev_major) << 32 | executable.stx_dev_minor);
    }
    EXPECT_NE(layer[child->id()].stamp, 0u);
    EXPECT_EQ(reading.kernelThread, after.at(child->id()).kernelThread);
  }
}

TEST_F(TaskIteratorTest, TheBusyChildsShareIsTheOneProcGives) {
  Child spinning("--spin");
  ASSERT_NE(spinning.id(), 0u);
  // Each reading of the iterator (the enumeration's) framed by readings of
  // /proc right before and after it, and the processors' total beside it.
  struct Framed {
    uint64_t before = 0, layer = 0, after = 0, total = 0;
  };
  auto read = [&spinning](Framed* framed) {
    procfs::ProcessStat was, is;
    LayerTimes times;
    const bool first = ReadProc(spinning.id(), &was);
    Enumerate();
    const bool read = first && ReadProc(spinning.id(), &is) && ReadLayer(spinning.id(), &times);
    framed->total = AllProcessorsTicks();
    framed->before = Units(Ticks(was));
    framed->layer = times.time;
    framed->after = Units(Ticks(is));
    return read;
  };
  Framed first, second;
  ASSERT_TRUE(read(&first));
  // Until the child has spun a tenth of a second more, however busy the
  // machine.
  for (int wait = 0; wait < 1000; ++wait) {
    procfs::ProcessStat now;
    ASSERT_TRUE(ReadProc(spinning.id(), &now));
    if (Units(Ticks(now)) >= first.after + Units(kTicksPerSecond / 10)) break;
    const timespec pause = {0, 10000000};
    nanosleep(&pause, nullptr);
  }
  ASSERT_TRUE(read(&second));
  for (const Framed* framed : {&first, &second}) {
    EXPECT_GE(framed->layer, framed->before);
    EXPECT_LE(framed->layer, framed->after);
  }
  // Its share, then, lies between those of the growths /proc's readings
  // frame: within the point /proc's own share over the same window takes.
  const uint64_t total = Units(second.total - first.total);
  ASSERT_GT(total, 0u);
  auto share = [total](uint64_t growth) { return growth * 100 / total; };
  const uint64_t layerShare = share(second.layer - first.layer);
  EXPECT_GE(layerShare, share(second.before - first.after));
  EXPECT_LE(layerShare, share(second.after - first.before));
  EXPECT_GT(second.before, first.after);
}

TEST_F(TaskIteratorTest, AReadingServesOnlyTheProcessThatMadeItAndProcessesStartedLaterAreOpened) {
  ASSERT_FALSE(Enumerate().empty());
  const DWORD self = static_cast<DWORD>(getpid());
  procfs::ProcessStat reading;
  EXPECT_TRUE(ReadingOfProcess(self, &reading));
  // A process started after the reading: opened from /proc.
  Child later("--sleep");
  ASSERT_NE(later.id(), 0u);
  LayerTimes times;
  procfs::ProcessStat stat;
  ASSERT_TRUE(ReadLayer(later.id(), &times));
  ASSERT_TRUE(ReadProc(later.id(), &stat));
  EXPECT_EQ(times.creation, Units(stat.startTicks));
  // A forked copy of this process does not take the parent's reading as its
  // own.
  const pid_t copy = fork();
  if (copy == 0) _exit(ReadingOfProcess(self, &reading) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The iterator's file of a process counts its starts: another start of the
// very same file is another file to compare, and an unchanged process's
// count stays.
TEST_F(TaskIteratorTest, TheFileOfAProcessCountsItsStartsOfTheSameProgram) {
  Child execs("--exec-self-on-signal");
  ASSERT_NE(execs.id(), 0u);
  auto fileOf = [](DWORD processId) {
    procfs::ProcessStat reading;
    if (Enumerate().empty() || !ReadingOfProcess(processId, &reading)) return ImageFile();
    return reading.imageFile;
  };
  const ImageFile before = fileOf(execs.id());
  ASSERT_TRUE(before.known && before.programsStartedKnown);
  EXPECT_TRUE(SameImageFile(fileOf(execs.id()), before));
  struct stat self;
  ASSERT_EQ(stat(SelfPath().c_str(), &self), 0);
  EXPECT_EQ(before.inode, self.st_ino);

  ASSERT_EQ(kill(static_cast<pid_t>(execs.id()), SIGUSR1), 0);
  const std::string arguments = "/proc/" + std::to_string(execs.id()) + "/cmdline";
  auto started = [&] {
    const int file = open(arguments.c_str(), O_RDONLY | O_CLOEXEC);
    char text[4096];
    const ssize_t length = file >= 0 ? read(file, text, sizeof text) : -1;
    if (file >= 0) close(file);
    return length > 0 && std::string(text, static_cast<size_t>(length)).find("--pause") !=
                             std::string::npos;
  };
  for (int waited = 0; waited < 5000 && !started(); waited += 10) usleep(10000);
  ASSERT_TRUE(started());
  const ImageFile after = fileOf(execs.id());
  EXPECT_EQ(after.device, before.device);
  EXPECT_EQ(after.inode, before.inode);
  ASSERT_TRUE(after.programsStartedKnown);
  EXPECT_EQ(after.programsStarted, before.programsStarted + 1);
  EXPECT_FALSE(SameImageFile(after, before));
}

// A seccomp filter that answers the bpf system call with `action` and lets
// every other call pass, as a service manager's system call filter does
// for the calls it does not list. False where it cannot be set.
bool FilterBpf(uint32_t action) {
#if defined(__x86_64__)
  constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_bpf, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// What the layer does where it may not have the iterator, in a child of
// the test: the iterator does not serve, /proc answers, and the kernel was
// never asked.
enum class Without { kPrivilege, kInitialUserNamespace, kBpfRefusedByFilter, kBpfKillsByFilter };
int ReadWithoutTheIterator(Without without) {
  switch (without) {
    case Without::kPrivilege:
      // As nobody, where the test runs as root.
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
           setresuid(65534, 65534, 65534) != 0)) {
        return 10;
      }
      break;
    case Without::kInitialUserNamespace:
      // Root of a user namespace of its own, with every capability there.
      if (unshare(CLONE_NEWUSER) != 0) return 10;
      break;
    case Without::kBpfRefusedByFilter:
      if (!FilterBpf(SECCOMP_RET_ERRNO | EPERM)) return 10;
      break;
    case Without::kBpfKillsByFilter:
      if (!FilterBpf(SECCOMP_RET_KILL_PROCESS)) return 10;
      break;
  }
  bpfCalls = 0;
  HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
  if (ntdll == nullptr) return 11;
  if (ProcessSourceIsTaskIterator()) return 12;
  const DWORD self = static_cast<DWORD>(getpid());
  const std::vector<DWORD> ids = Enumerate();
  bool listed = false;
  for (const DWORD id : ids) listed = listed || id == self;
  if (!listed) return 13;
  LayerTimes times;
  procfs::ProcessStat stat;
  if (!ReadLayer(self, &times) || !ReadProc(self, &stat)) return 14;
  if (times.creation != Units(stat.startTicks)) return 15;
  if (!FreeLibrary(ntdll)) return 16;
  return bpfCalls == 0 ? 0 : 17;
}

TEST(TaskIteratorFallback, WhereTheIteratorMayNotBeHadTheLayerReadsProcWithoutAsking) {
  const struct {
    Without without;
    const char* name;
  } cases[] = {
      {Without::kPrivilege, "unprivileged"},
      {Without::kInitialUserNamespace, "in a user namespace of its own"},
      {Without::kBpfRefusedByFilter, "a seccomp filter that refuses bpf"},
      {Without::kBpfKillsByFilter, "a seccomp filter that kills for bpf"},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    if (child == 0) _exit(ReadWithoutTheIterator(c.without));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // A user namespace is made only by a process of one thread, which a
    // sanitizer's runtime thread prevents.
    if (WEXITSTATUS(status) == 10) {
      skipped += std::string(" ") + c.name + ";";
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: no ntdll; 12: the iterator serves; 13: not "
                                         "listed; 14: not read; 15: another start time; 16: "
                                         "not freed; 17: bpf called";
  }
  if (!skipped.empty()) GTEST_SKIP() << "cannot be set up here:" << skipped;
}

// In a pid namespace of its own, as its first process: the layer with the
// /proc of that namespace, or with its parent's.
int ListInNewPidNamespace(bool ownProc) {
  if (ownProc && (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                  mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
    return 10;
  }
  HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
  if (ntdll == nullptr) return 11;
  // The iterator numbers processes as this namespace does; /proc as its
  // mount's does. They serve together only where they agree.
  if (ProcessSourceIsTaskIterator() != ownProc) return 12;
  char link[16] = {};
  if (readlink("/proc/self", link, sizeof link - 1) <= 0) return 13;
  const DWORD self = static_cast<DWORD>(std::strtoul(link, nullptr, 10));
  if (ownProc != (self == 1)) return 13;
  bool listed = false, zero = false;
  for (const DWORD id : Enumerate()) {
    listed = listed || id == self;
    zero = zero || id == 0;
  }
  if (!listed || zero) return 14;
  LayerTimes times;
  procfs::ProcessStat stat;
  if (!ReadLayer(self, &times) || !ReadProc(self, &stat)) return 15;
  if (times.creation != Units(stat.startTicks)) return 16;
  return FreeLibrary(ntdll) ? 0 : 17;
}

TEST(TaskIteratorNamespaces, AProcessInAPidNamespaceOfItsOwnListsItselfByItsNumberThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a pid namespace and mount /proc";
  {
    HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    const bool serves = ProcessSourceIsTaskIterator();
    FreeLibrary(ntdll);
    if (!serves) GTEST_SKIP() << "the kernel's task iterator cannot load here";
  }
  for (const bool ownProc : {true, false}) {
    SCOPED_TRACE(ownProc ? "its own /proc" : "its parent's /proc");
    const pid_t child = fork();
    if (child == 0) {
      if (unshare(CLONE_NEWPID | (ownProc ? CLONE_NEWNS : 0)) != 0) _exit(30);
      const pid_t first = fork();
      if (first == 0) _exit(ListInNewPidNamespace(ownProc));
      int status = 0;
      if (first < 0 || waitpid(first, &status, 0) != first || !WIFEXITED(status)) _exit(31);
      _exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 30) GTEST_SKIP() << "no pid namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: no /proc mounted; 11: no ntdll; 12: the iterator serves, or does not; 13: "
           "another number; 14: not listed, or listed as 0; 15: not read; 16: another start "
           "time; 17: not freed; 31: the first process lost";
  }
}

// The descriptor of the task iterator's link this process holds, or -1.
int IteratorLinkDescriptor() {
  for (int descriptor = 0; descriptor < 1024; ++descriptor) {
    char target[64] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target) == "anon_inode:bpf_link") {
      return descriptor;
    }
  }
  return -1;
}

// A host that closes a descriptor of the layer's and opens a file of its
// own under the same number (dup2 does both at once; a daemon does so after
// fork): the layer reads nothing from it and does not close it, whether a
// cycle comes before the layer lets go or none does.
TEST(HeldDescriptors, AHostsFileUnderTheNumberOfOneOfTheLayersIsLeftToTheHost) {
  for (const bool link : {false, true}) {
    for (const bool cycle : {true, false}) {
      SCOPED_TRACE(std::string(link ? "the iterator's link" : "the /proc directory") +
                   (cycle ? ", a cycle after" : ", no cycle after"));
      HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
      ASSERT_NE(ntdll, nullptr);
      const bool served = ProcessSourceIsTaskIterator();
      const int number = link ? IteratorLinkDescriptor() : ProcDirectory();
      if (link && !served) {
        FreeLibrary(ntdll);
        GTEST_SKIP() << "the kernel's task iterator cannot load here";
      }
      ASSERT_GE(number, 0);
      // The host's file: a pipe's end, with a byte in it.
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      ASSERT_EQ(write(ends[1], "h", 1), 1);
      ASSERT_EQ(dup2(ends[0], number), number);
      close(ends[0]);
      if (cycle) {
        const DWORD self = static_cast<DWORD>(getpid());
        bool listed = false;
        for (const DWORD id : Enumerate()) listed = listed || id == self;
        EXPECT_TRUE(listed);
        LayerTimes times;
        procfs::ProcessStat stat;
        ASSERT_TRUE(ReadLayer(self, &times));
        ASSERT_TRUE(ReadProc(self, &stat));
        EXPECT_EQ(times.creation, Units(stat.startTicks));
        // Without its link, the iterator serves no more; /proc, opened
        // anew, does.
        EXPECT_EQ(ProcessSourceIsTaskIterator(), served && !link);
        if (!link) {
          EXPECT_NE(ProcDirectory(), number);
        }
      }
      EXPECT_TRUE(FreeLibrary(ntdll));
      char byte = 0;
      EXPECT_EQ(read(number, &byte, 1), 1) << "the host's file was closed";
      EXPECT_EQ(byte, 'h');
      close(number);
      close(ends[1]);
    }
  }
}

// The number of descriptors this process has open.
int OpenDescriptors() {
  int count = 0;
  DIR* descriptors = opendir("/proc/self/fd");
  while (const dirent* entry = descriptors != nullptr ? readdir(descriptors) : nullptr) {
    count += entry->d_name[0] != '.';
  }
  if (descriptors != nullptr) closedir(descriptors);
  return count - 1;  // the directory's own
}

// A host without standard input: the lowest free number, 0, is where the
// kernel puts the next descriptor, which the loader of the iterator takes
// for none. Every descriptor of the layer's is closed when it lets go.
int LoadAndUnloadWithoutStandardInput() {
  close(0);
  const int before = OpenDescriptors();
  HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
  if (ntdll == nullptr) return 11;
  if (!ProcessSourceIsTaskIterator()) return 12;
  if (!FreeLibrary(ntdll)) return 13;
  if (fcntl(0, F_GETFD) >= 0) return 14;
  return OpenDescriptors() == before ? 0 : 15;
}

TEST(TaskIteratorLoading, AHostWithoutStandardInputGetsEveryDescriptorBack) {
  const pid_t child = fork();
  if (child == 0) _exit(LoadAndUnloadWithoutStandardInput());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 12) GTEST_SKIP() << "the kernel's task iterator cannot load here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: no ntdll; 13: not freed; 14: a descriptor left "
                                       "at 0; 15: descriptors left";
}

// The children: each says it is ready on descriptor 3.
void SayReady() {
  const char byte = 1;
  if (write(3, &byte, 1) != 1) _exit(2);
  close(3);
}

void* SpinQuarterSecond(void*) {
  timespec start, now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  do {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000ll + (now.tv_nsec - start.tv_nsec) <
           300000000ll / 4 + 1000000);  // a little over a quarter between four threads
  return nullptr;
}

}  // namespace
}  // namespace tavrel::platform

int main(int argc, char** argv) {
  using namespace tavrel::platform;
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "--spin") {
    SayReady();
    for (volatile unsigned long spin = 0;; spin = spin + 1) {
    }
  }
  if (mode == "--ended-threads") {
    pthread_t threads[4];
    for (pthread_t& thread : threads) pthread_create(&thread, nullptr, SpinQuarterSecond, nullptr);
    for (pthread_t& thread : threads) pthread_join(thread, nullptr);
    SayReady();
    for (;;) pause();
  }
  if (mode == "--live-threads") {
    pthread_t threads[4];
    for (pthread_t& thread : threads) {
      pthread_create(&thread, nullptr, [](void*) -> void* {
        SpinQuarterSecond(nullptr);
        for (;;) pause();
      }, nullptr);
    }
    // Ready once every thread has spun its share.
    timespec spun;
    do {
      usleep(10000);
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spun);
    } while (spun.tv_sec * 1000000000ll + spun.tv_nsec < 300000000ll);
    SayReady();
    for (;;) pause();
  }
  if (mode == "--sleep") {
    SayReady();
    for (;;) pause();
  }
  if (mode == "--exec-self-on-signal") {
    // Starts this program anew, to pause, once told by SIGUSR1.
    static volatile sig_atomic_t told = 0;
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    signal(SIGUSR1, [](int) { told = 1; });
    SayReady();
    while (told == 0) sigsuspend(&previous);
    const std::string self = SelfPath();
    execl(self.c_str(), self.c_str(), "--pause", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (mode == "--pause") {
    for (;;) pause();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
