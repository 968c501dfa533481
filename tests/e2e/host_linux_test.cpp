// The Linux build's figures against the kernel's own, computed here from
// /proc independently of the module, and its descriptors on every path.

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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
  SleepMilliseconds(3500);  // the third sample computes the first usages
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

// The host library's lock, which its own fork handlers hold across a fork.
pthread_mutex_t hostLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> hostLockAcrossForks{false};
// Fork handlers of the host that call the module.
std::atomic<bool> hostHandlersCallModule{false};
const Module* handlersModule = nullptr;
int32_t childHandlerResult = -1;  // what the child's handler got, in the child

void RegisterHostForkHandlers() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    pthread_atfork(
        [] {
          if (hostLockAcrossForks) pthread_mutex_lock(&hostLock);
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
// must not wait for the module while the query waits for the fork.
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
      std::this_thread::yield();  // the host's lock is not fair: the fork gets its turn
    }
  });
  int forked = 0;
  for (int i = 0; i < 2000; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child < 0) break;
    waitpid(child, nullptr, 0);
    ++forked;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(forked, 2000);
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
      const uint32_t self = static_cast<uint32_t>(getpid());
      bool listed = false;
      for (int waited = 0; waited < 6000 && !listed; waited += 100) {
        SleepMilliseconds(100);
        ProcessUsageRecord* array = nullptr;
        int32_t count = 0;
        if (module.GetProcessUsage(&array, &count) != 1) continue;
        for (int32_t i = 0; i < count; ++i) listed = listed || array[i].processId == self;
        module.FreeProcessUsage(array);
      }
      check(listed, "the child's cycles never listed the child");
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

}  // namespace
}  // namespace tavrel::host
