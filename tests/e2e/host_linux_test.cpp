// The Linux build's figures against the kernel's own, computed here from
// /proc independently of the module, and its descriptors on every path.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/host.h"
#include "tests/e2e/host_checks.h"

namespace tavrel::host {
namespace {

// The CPU figure from the busy and the idle time of a cycle: the busy share,
// in percent, to the nearest.
int32_t CpuPercent(uint64_t busy, uint64_t idle) {
  const double total = static_cast<double>(busy) + static_cast<double>(idle);
  return static_cast<int32_t>(static_cast<double>(busy) / total * 100.0 + 0.5);
}

int OpenDescriptors() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
  closedir(directory);
  return count - 1;  // the one opendir holds
}

class LinuxHostTest : public ModuleHostTest {};


TEST_F(LinuxHostTest, FiguresAgreeWithTheKernels) {
  BusyCore core;  // so that this process's record changes every cycle
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  // Three cycles' CPU figures, each against every figure the kernel's
  // counters can give over that cycle's window: the least busy time with the
  // most idle time, the most busy time with the least idle time.
  CycleWatch cycles(module, static_cast<uint32_t>(getpid()));
  for (int i = 0; i < 3; ++i) {
    MeasuredCycle cycle;
    ASSERT_TRUE(cycles.Measure(&cycle)) << "no cycle whose samples the readings frame";
    const Growth busy = cycle.Busy();
    const Growth idle = cycle.Idle();
    EXPECT_GE(cycle.cpuUsage, CpuPercent(busy.low, idle.high)) << "cycle " << i;
    EXPECT_LE(cycle.cpuUsage, CpuPercent(busy.high, idle.low)) << "cycle " << i;
  }

  EXPECT_TRUE(MemoryFigureAgrees(module, 1));
}

TEST_F(LinuxHostTest, SleepingChildShowsNoUsage) {
  ChildProcess child("--sleep");
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  // The first table can take many seconds under valgrind on a loaded
  // machine; once it is there, the third sample computes the first usages.
  for (int waited = 0; waited < kFirstTableLimitMilliseconds && TakeSnapshot(module).empty();
       waited += 100) {
    SleepMilliseconds(100);
  }
  SleepMilliseconds(2200);
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  ASSERT_EQ(module.GetProcessUsage(&array, &count), 1);
  const ProcessUsageRecord* found = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    if (array[i].processId == child.id()) found = &array[i];
  }
  ASSERT_NE(found, nullptr);
  EXPECT_LE(found->cpuUsage, 1u);
  EXPECT_NE(found->lastCpuTime, -1);
  ::operator delete(array);
}

TEST_F(LinuxHostTest, ShortLivedChildrenLeaveNoDescriptorBehind) {
  ASSERT_EQ(module.Init(), 1);
  const int before = OpenDescriptors();
  ASSERT_EQ(module.Start(), 1);
  // 200 children, each gone before the next, spread over three cycles so
  // that the sampling thread meets them at every stage of their short lives.
  for (int i = 0; i < 200; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    SleepMilliseconds(15);
  }
  module.Stop();
  EXPECT_EQ(OpenDescriptors(), before);
}

// The path the module shows for a process now, or nothing.
std::u16string PathOf(const Module& module, pid_t process) {
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  std::u16string path;
  if (module.GetProcessUsage(&array, &count) != 1) return path;
  for (int32_t i = 0; i < count; ++i) {
    if (array[i].processId == static_cast<uint32_t>(process)) path = array[i].imagePath;
  }
  module.FreeProcessUsage(array);
  return path;
}

std::u16string RealPath(const char* path) {
  char* real = realpath(path, nullptr);
  const std::string text = real != nullptr ? real : "";
  free(real);
  return std::u16string(text.begin(), text.end());
}

TEST_F(LinuxHostTest, ProcessThatStartsAnotherProgramShowsItsNewPath) {
  // A shell that starts another program (exec) once told to: the process,
  // its id and its start time stay.
  int toShell[2];
  ASSERT_EQ(pipe(toShell), 0);
  const pid_t shell = fork();
  if (shell == 0) {
    dup2(toShell[0], 0);
    close(toShell[1]);
    execl("/bin/sh", "sh", "-c", "read line; exec /bin/sleep 600", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toShell[0]);
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  const std::u16string before = RealPath("/bin/sh");
  const std::u16string after = RealPath("/bin/sleep");
  std::u16string seen;
  for (int waited = 0; waited < 6000 && seen != before; waited += 100) {
    SleepMilliseconds(100);
    seen = PathOf(module, shell);
  }
  EXPECT_EQ(std::string(seen.begin(), seen.end()), std::string(before.begin(), before.end()));
  ASSERT_EQ(write(toShell[1], "\n", 1), 1);
  // Within two cycles; more time only for a machine too busy to keep them.
  for (int waited = 0; waited < 6000 && seen != after; waited += 100) {
    SleepMilliseconds(100);
    seen = PathOf(module, shell);
  }
  EXPECT_EQ(std::string(seen.begin(), seen.end()), std::string(after.begin(), after.end()));
  close(toShell[1]);
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
}

// A host that forks while sampling runs: the sampling thread exists only in
// the parent, so the child's Stop must not wait for it.
TEST_F(LinuxHostTest, ForkedChildStopsAtOnceAndUninits) {
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  SleepMilliseconds(1200);  // past the first cycle
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a child that hangs ends by the signal
    module.Stop();
    module.Uninit();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child hung or crashed: status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- A host that forks, with fork handlers and locks of its own ----------
//
// Each test is bounded by an alarm: a fork that hangs the host ends it by
// the signal. pthread_atfork handlers cannot be taken back, so the host's
// act only while their test runs. Under the sanitizers a child that
// allocates may hang in the sanitizer's own allocator, whose lock another
// thread held at the fork: there the children make no call that allocates.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kChildMayAllocate = false;
#else
constexpr bool kChildMayAllocate = true;
#endif

// The host library's lock, which its own fork handlers hold across a fork;
// a fork waiting for it gets it before any other thread takes it again.
pthread_mutex_t hostLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> hostLockAcrossForks{false};
std::atomic<bool> forkWantsHostLock{false};
// Fork handlers of the host that call the module.
std::atomic<bool> hostHandlersCallModule{false};
const Module* handlersModule = nullptr;
int32_t childHandlerResult = -1;  // what the child's handler got, in the child

void RegisterHostForkHandlers() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    pthread_atfork(
        [] {
          if (hostLockAcrossForks) {
            forkWantsHostLock = true;
            pthread_mutex_lock(&hostLock);
            forkWantsHostLock = false;
          }
          if (hostHandlersCallModule) handlersModule->Stop();  // quiet before the fork
        },
        [] {
          if (hostHandlersCallModule) handlersModule->Start();
          if (hostLockAcrossForks) pthread_mutex_unlock(&hostLock);
        },
        [] {
          if (hostHandlersCallModule) {
            int32_t usage[2] = {0, 0};
            childHandlerResult = handlersModule->GetCpuMemoryUsage(usage);
          }
          if (hostLockAcrossForks) pthread_mutex_unlock(&hostLock);
        });
  });
}

int TaskCount() {
  int count = 0;
  DIR* directory = opendir("/proc/self/task");
  while (const dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
  closedir(directory);
  return count;
}

// Whether a thread of this process other than the main one has waited and
// woken three times: the sampling thread's cycles, one a second.
bool SamplingThreadCycled() {
  DIR* directory = opendir("/proc/self/task");
  bool cycled = false;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.' || std::strtol(entry->d_name, nullptr, 10) == getpid()) continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/status";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      unsigned long switches = 0;
      if (std::sscanf(line, "voluntary_ctxt_switches: %lu", &switches) == 1 && switches >= 3) {
        cycled = true;
      }
    }
    std::fclose(file);
  }
  closedir(directory);
  return cycled;
}

// Whether the module's table lists this process within 6 s.
bool ListsThisProcess(const Module& module) {
  // In a process id namespace of its own, this process has an id there and
  // one where /proc was mounted; the module may know it by either.
  char link[32] = {};
  if (readlink("/proc/self", link, sizeof link - 1) <= 0) return false;
  const auto mounted = static_cast<uint32_t>(std::strtoul(link, nullptr, 10));
  const auto own = static_cast<uint32_t>(getpid());
  for (int waited = 0; waited < 6000; waited += 100) {
    SleepMilliseconds(100);
    ProcessUsageRecord* array = nullptr;
    int32_t count = 0;
    if (module.GetProcessUsage(&array, &count) != 1) continue;
    bool listed = false;
    for (int32_t i = 0; i < count; ++i) {
      listed = listed || array[i].processId == mounted || array[i].processId == own;
    }
    module.FreeProcessUsage(array);
    if (listed) return true;
  }
  return false;
}

// Waits for a child; true when it exited with 0.
::testing::AssertionResult ExitedCleanly(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "no child";
  if (!WIFEXITED(status)) return ::testing::AssertionFailure() << "hung or crashed: " << status;
  if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "exit " << WEXITSTATUS(status);
  return ::testing::AssertionSuccess();
}

class LinuxForkTest : public LinuxHostTest {
 protected:
  // The host's handlers are registered before Init, so that they run after
  // the module's before a fork and before the module's in the child.
  void SetUp() override {
    RegisterHostForkHandlers();
    handlersModule = &module;
    alarm(120);
  }
  void TearDown() override {
    alarm(0);
    hostLockAcrossForks = false;
    hostHandlersCallModule = false;
    LinuxHostTest::TearDown();
  }
};

// A host library holds its own lock across every fork (its prepare handler
// takes it), and a host thread holds that lock around its queries: a fork
// must not wait for the module while the query waits for the fork. 2,000
// forks, or as many as come within 10 s: a sanitizer's build forks far
// slower.
TEST_F(LinuxForkTest, HostLockHeldAcrossForksAndAroundQueries) {
  hostLockAcrossForks = true;
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  std::atomic<bool> stop{false};
  std::atomic<long> queries{0};
  std::thread reader([&] {
    while (!stop) {
      pthread_mutex_lock(&hostLock);
      int32_t usage[2] = {0, 0};
      module.GetCpuMemoryUsage(usage);
      pthread_mutex_unlock(&hostLock);
      ++queries;
      // The lock is not fair: a fork that waits for it gets its turn.
      while (forkWantsHostLock && !stop) std::this_thread::yield();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int forked = 0;
  int forkError = 0;
  while (forked < 2000 && std::chrono::steady_clock::now() < deadline) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child < 0) {
      forkError = errno;
      break;
    }
    waitpid(child, nullptr, 0);
    ++forked;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(forkError, 0) << "fork failed after " << forked << " forks";
  EXPECT_GE(forked, 100) << "forks came only " << forked << " in 10 s";
  EXPECT_GT(queries.load(), 0);
}

// The host's prepare handler stops sampling and its parent handler starts
// it again; its child handler asks for the figures, before the module's own
// child handler has run.
TEST_F(LinuxForkTest, HostForkHandlersCallTheModule) {
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  hostHandlersCallModule = true;
  for (int i = 0; i < 5; ++i) {
    SleepMilliseconds(100);
    const pid_t child = fork();
    if (child == 0) {
      if (childHandlerResult != 1) _exit(2);
      if (kChildMayAllocate) {
        module.Stop();
        module.Uninit();
      }
      _exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ExitedCleanly(child)) << "fork " << i;
  }
  hostHandlersCallModule = false;
  // The parent handler started sampling again: it runs.
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  for (int waited = 0; waited < 5000 && count == 0; waited += 100) {
    SleepMilliseconds(100);
    if (module.GetProcessUsage(&array, &count) == 1) module.FreeProcessUsage(array);
  }
  EXPECT_GT(count, 0);
}

// A host thread stops sampling while another forks: in each child the first
// Start samples, on one thread, with figures that change (the child's own
// process joins the table), and a second Start starts no other thread.
TEST_F(LinuxForkTest, ChildForkedWhileTheParentStopsSamplesAfterStart) {
  if (!kChildMayAllocate) GTEST_SKIP() << "the children sample, which allocates";
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  SleepMilliseconds(1200);  // past the first cycle
  constexpr int kChildren = 6;
  std::atomic<int> stopping{0};  // the round whose Stop has begun
  std::atomic<int> forkedRound{0};
  std::thread stopper([&] {
    for (int round = 1; round <= kChildren; ++round) {
      stopping = round;
      module.Stop();
      while (forkedRound < round) std::this_thread::yield();
      module.Start();
      SleepMilliseconds(50);
    }
  });
  std::vector<pid_t> children;
  for (int round = 1; round <= kChildren; ++round) {
    while (stopping < round) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
      int faults = 0;
      auto check = [&faults](bool held, const char* what) {
        if (!held) std::fprintf(stderr, "child: %s\n", what), ++faults;
      };
      check(module.Start() == 1, "Start");
      check(TaskCount() == 2, "not one sampling thread after Start");
      check(ListsThisProcess(module), "the child's cycles never listed the child");
      check(module.Start() == 1 && TaskCount() == 2, "a second Start started another thread");
      module.Stop();
      // A joined thread may still be listed for a moment while the kernel
      // reaps it.
      for (int waited = 0; waited < 2000 && TaskCount() != 1; waited += 10) SleepMilliseconds(10);
      check(TaskCount() == 1, "a thread left after Stop");
      module.Uninit();
      _exit(faults);
    }
    forkedRound = round;
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  stopper.join();
  for (pid_t child : children) EXPECT_TRUE(ExitedCleanly(child)) << "child " << child;
}

// The last process id the system gave out, or -1.
long LastProcessId() {
  const int file = open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  char text[32] = {};
  const ssize_t length = read(file, text, sizeof text - 1);
  close(file);
  return length > 0 ? std::strtol(text, nullptr, 10) : -1;
}

// Where the system lets a process choose (a process with the right over the
// process ids), the next id it gives out.
bool SetNextProcessId(pid_t next) {
  const int file = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (file < 0) return false;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(next - 1));
  const bool set = write(file, text, static_cast<size_t>(length)) == length;
  close(file);
  return set;
}

// In a process that does not call the module: forks, within `limit`, until
// a child is given `wanted` (an id no process holds now), and runs `child`
// in it. The ids come round by giving them out (children that end at once,
// made by vfork, which runs no fork handlers), or are set where the system
// lets the process. The child's exit status, or kNeverCameRound.
constexpr int kNeverCameRound = 77;
template <typename Child>
int ForkAs(pid_t wanted, std::chrono::seconds limit, Child child) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (kill(wanted, 0) == 0 || errno != ESRCH) {  // another process holds it for now
      SleepMilliseconds(10);
      continue;
    }
    const long last = LastProcessId();
    if (!SetNextProcessId(wanted) && last != wanted - 1) {
      // Give ids out until the next is the one wanted.
      const pid_t spent = vfork();
      if (spent == 0) _exit(0);
      if (spent > 0) waitpid(spent, nullptr, 0);
      continue;
    }
    const pid_t made = fork();
    if (made == 0) {
      if (getpid() != wanted) _exit(kNeverCameRound);  // another process took it first
      _exit(child());
    }
    if (made < 0) continue;
    int status = 0;
    waitpid(made, &status, 0);
    if (made != wanted) continue;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return kNeverCameRound;
}

// A descendant given an ancestor's process id is taken over all the same:
// the host samples and forks a child that never calls the module, and ends;
// the child forks until a descendant is given the host's id (the ids wrap,
// or are set where the system lets it, in a namespace of the child's own
// where it may). That one's Start samples on a thread of its own, which
// cycles.
TEST_F(LinuxForkTest, GrandchildGivenItsGrandparentsIdSamplesAfterStart) {
  if (!kChildMayAllocate) GTEST_SKIP() << "the grandchild samples, which allocates";
  // The child, whose parent ends, is this process's to wait for.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(pipeEnds[0]);
    if (module.Init() != 1 || module.Start() != 1) _exit(2);
    SleepMilliseconds(1200);  // past the first cycle
    const pid_t wanted = getpid();
    const pid_t child = fork();
    if (child == 0) {
      close(pipeEnds[1]);
      // Once the host is gone, a grandchild takes its id.
      for (int waited = 0; getppid() == wanted && waited < 10000; waited += 1) {
        SleepMilliseconds(1);
      }
      auto grandchild = [&] {
        int faults = 0;
        auto check = [&faults](bool held, const char* what) {
          if (!held) std::fprintf(stderr, "grandchild: %s\n", what), ++faults;
        };
        check(module.Start() == 1, "Start");
        check(TaskCount() == 2, "no sampling thread after Start");
        // Its cycles, each after a wait of a second. The table is not looked
        // at: in a process id namespace of its own the module lists no
        // process yet.
        int32_t usage[2] = {-1, -1};
        bool cycled = false;
        for (int waited = 0; waited < 6000 && !cycled; waited += 100) {
          SleepMilliseconds(100);
          cycled = SamplingThreadCycled();
        }
        check(cycled, "the grandchild's sampling thread never cycled");
        check(module.GetCpuMemoryUsage(usage) == 1, "no figures");
        module.Stop();
        module.Uninit();
        return faults;
      };
      // Where the system lets it, in a process id namespace of its own,
      // whose ids no other process takes: its first process, which calls
      // the module as little as the child, forks the grandchild there.
      if (unshare(CLONE_NEWPID) == 0) {
        const pid_t first = fork();
        if (first == 0) {
          // With a /proc of the namespace's own, as a container has, so that
          // the processes there are listed by their ids there.
          if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              mount("proc", "/proc", "proc", 0, nullptr) != 0) {
            _exit(3);
          }
          _exit(ForkAs(wanted, std::chrono::seconds(60), grandchild));
        }
        int status = 0;
        if (first < 0 || waitpid(first, &status, 0) != first) _exit(2);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      _exit(ForkAs(wanted, std::chrono::seconds(60), grandchild));
    }
    const char made = child > 0 ? 'c' : 'x';
    (void)!write(pipeEnds[1], &made, 1);
    _exit(0);  // sampling as it ends
  }
  close(pipeEnds[1]);
  char made = 0;
  ASSERT_EQ(read(pipeEnds[0], &made, 1), 1);
  close(pipeEnds[0]);
  ASSERT_EQ(made, 'c') << "the host could not fork";
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host failed: " << status;
  // The child, now this process's, reports the grandchild.
  const pid_t child = waitpid(-1, &status, 0);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed: " << status;
  if (WEXITSTATUS(status) == kNeverCameRound) {
    char holder[64] = "no process";
    const std::string comm = "/proc/" + std::to_string(host) + "/comm";
    if (FILE* file = std::fopen(comm.c_str(), "r")) {
      if (std::fgets(holder, sizeof holder, file) == nullptr) holder[0] = 0;
      std::fclose(file);
    }
    GTEST_SKIP() << "process id " << host << " did not come round within 60 s (held by "
                 << holder << ")";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the grandchild";
}

}  // namespace
}  // namespace tavrel::host
