// The Linux layer's privileged source, the kernel's task iterator, on real
// processes: what it reads agrees with /proc, and where it cannot load the
// layer reads /proc without a word.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "linux/process_source_linux.h"
#include "linux/procfs_linux.h"
#include "tests/double/kernel_instruments.h"
#include "win32/process_image.h"
#include "win32/win32_contract.h"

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
  struct Both {
    uint64_t layer = 0, proc = 0, total = 0;
  };
  auto read = [&spinning](Both* both) {
    Enumerate();
    LayerTimes times;
    procfs::ProcessStat stat;
    both->total = AllProcessorsTicks();
    const bool read = ReadLayer(spinning.id(), &times) && ReadProc(spinning.id(), &stat);
    both->layer = times.time;
    both->proc = Units(Ticks(stat));
    return read;
  };
  Both first, second;
  ASSERT_TRUE(read(&first));
  const timespec half = {0, 500000000};
  nanosleep(&half, nullptr);
  ASSERT_TRUE(read(&second));
  const uint64_t total = Units(second.total - first.total);
  ASSERT_GT(total, 0u);
  const int64_t layerShare = static_cast<int64_t>((second.layer - first.layer) * 100 / total);
  const int64_t procShare = static_cast<int64_t>((second.proc - first.proc) * 100 / total);
  EXPECT_GT(procShare, 0);
  EXPECT_LE(std::llabs(layerShare - procShare), 1);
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

// What the layer does where the iterator cannot load: the child below, as
// nobody where the test runs as root.
int ReadWithoutTheIterator() {
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
       setresuid(65534, 65534, 65534) != 0)) {
    return 10;
  }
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
  return FreeLibrary(ntdll) ? 0 : 16;
}

TEST(TaskIteratorFallback, WhereTheIteratorCannotLoadTheLayerReadsProc) {
  const pid_t child = fork();
  if (child == 0) _exit(ReadWithoutTheIterator());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot become nobody; 11: no ntdll; 12: the "
                                       "iterator serves; 13: not listed; 14: not read; 15: "
                                       "another start time; 16: not freed";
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
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
