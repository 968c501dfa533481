// The Linux build in a host that runs short of descriptors, and in a host
// that may not read another user's processes.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/host.h"
#include "tests/e2e/host_checks.h"

namespace tavrel::host {
namespace {

bool Alive(uint32_t process) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u", process);
  return access(path, F_OK) == 0;  // takes no descriptor
}

// The start time of a process (0 for none): with it the id still names the
// same process. On a busy machine ids come round again within seconds
// (pid_max may be 32768).
unsigned long long StartTicks(uint32_t process) { return ProcessStatField(process, 22); }

class ResourcesHostTest : public ModuleHostTest {};

// Takes every descriptor the host may open but one, and on a thread of its
// own takes and gives back that last one without pause, holding it about
// half the time, until destroyed: the sampling thread's opens fail and
// succeed by turns, within a cycle as well as from one to the next.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit limit = saved_;
    // Few enough for the test to take them all quickly.
    if (limit.rlim_cur > 512) limit.rlim_cur = 512;
    setrlimit(RLIMIT_NOFILE, &limit);
    // The thread is made before the descriptors run out: the sanitizers'
    // run-time may want one for its checks while it starts a thread.
    flapper_ = std::thread([this] {
      for (;;) {
        const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) break;
        held_.push_back(descriptor);
      }
      // The last one free again, to be taken and given back.
      if (!held_.empty()) {
        close(held_.back());
        held_.pop_back();
      }
      heldCount_ = held_.size();
      filled_ = true;
      while (!stop_.load()) {
        const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor >= 0) ++taken_;
        usleep(200);
        if (descriptor >= 0) close(descriptor);
        usleep(200);
      }
      // Given back before the thread ends, which the sanitizers' run-time
      // checks with descriptors of its own.
      for (int held : held_) close(held);
      held_.clear();
    });
    while (!filled_.load()) usleep(1000);
  }
  ~DescriptorShortage() { End(); }

  void End() {
    if (!flapper_.joinable()) return;
    stop_ = true;
    flapper_.join();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  size_t held() const { return heldCount_.load(); }
  long taken() const { return taken_.load(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;  // the thread's
  std::atomic<size_t> heldCount_{0};
  std::atomic<bool> filled_{false};
  std::atomic<bool> stop_{false};
  std::atomic<long> taken_{0};
  std::thread flapper_;
};

TEST_F(ResourcesHostTest, PassingDescriptorShortageRemovesNoLiveProcessAndPathsComeBack) {
  ChildProcess busy("--spin");
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  CycleWatch cycles(module, busy.id());
  std::vector<ProcessUsageRecord> before;
  for (int i = 0; i < 3; ++i) before = cycles.Next();  // the busy child's share computed
  ASSERT_NE(FindRecord(before, busy.id()), nullptr);
  // One processor of all, in percent: what a process that keeps one busy shows.
  const uint32_t share = 100u / static_cast<uint32_t>(ProcessorCount());
  // Read while descriptors are to be had: a record that leaves while its id
  // is in use is a fault only if the id still names the same process.
  std::map<uint32_t, unsigned long long> starts;
  for (const ProcessUsageRecord& record : before) {
    starts[record.processId] = StartTicks(record.processId);
  }

  std::set<uint32_t> missing;
  int frozen = 0, figures = 0;
  {
    DescriptorShortage shortage;
    ASSERT_GT(shortage.held(), 0u);
    for (int waited = 0; waited < 4000; waited += 50) {
      SleepMilliseconds(50);
      const std::vector<ProcessUsageRecord> now = TakeSnapshot(module);
      if (now.empty()) continue;
      for (const ProcessUsageRecord& record : before) {
        if (FindRecord(now, record.processId) == nullptr && Alive(record.processId)) {
          missing.insert(record.processId);
        }
      }
      const ProcessUsageRecord* child = FindRecord(now, busy.id());
      ASSERT_NE(child, nullptr);
      // Its figure as it was, or new over the cycles since it was last read:
      // never 0 and never the time of several cycles over one.
      EXPECT_GT(child->cpuUsage, 0u);
      EXPECT_LE(child->cpuUsage, share + share / 2 + 1);
      ++figures;
      if (missing.size() > 20) break;
    }
    EXPECT_GT(shortage.taken(), 0);
    for (const ProcessUsageRecord& record : TakeSnapshot(module)) frozen += record.imagePath[0] == 0;
  }
  int reused = 0;
  for (const uint32_t process : missing) {
    const unsigned long long start = StartTicks(process);
    if (start != 0 && start == starts[process]) {
      ADD_FAILURE() << "process " << process << " left the table while it runs";
    } else {
      ++reused;  // ended, its id since given to another process
    }
  }
  std::printf("records without a path at the shortage's end: %d; figures checked: %d; ids "
              "given to another process meanwhile: %d\n",
              frozen, figures, reused);
  // Within five cycles of the end, every process still running has its path.
  std::vector<ProcessUsageRecord> after;
  for (int i = 0; i < 5; ++i) {
    after = cycles.Next();
    ASSERT_FALSE(after.empty());
  }
  for (const ProcessUsageRecord& record : after) {
    if (record.imagePath[0] == 0 && Alive(record.processId)) {
      ADD_FAILURE() << "process " << record.processId << " still has no path";
    }
  }
}

// A process of another user, started with a first argument that names a
// path, from a program the host may not read: the host, an ordinary user,
// cannot read its executable, and must not show the path it chose, nor
// show it as a kernel thread.
TEST_F(ResourcesHostTest, ProcessWhoseExecutableCannotBeReadIsShownByItsCommandName) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the host as another user than the process it lists";
  }
  char directory[] = "/tmp/tavrel-hidden-XXXXXX";  // 0700: root's alone
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string program = std::string(directory) + "/sleep";
  ASSERT_EQ(std::system(("cp /bin/sleep " + program).c_str()), 0);
  const pid_t target = fork();
  if (target == 0) {
    execl(program.c_str(), "/usr/sbin/sshd", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(target, 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t host = fork();
  if (host == 0) {
    // The host: an ordinary user from here on.
    close(report[0]);
    alarm(20);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(3);
    }
    std::u16string seen;
    if (module.Init() == 1 && module.Start() == 1) {
      for (int waited = 0; waited < 8000 && seen.empty(); waited += 100) {
        SleepMilliseconds(100);
        const ProcessUsageRecord* record = nullptr;
        const std::vector<ProcessUsageRecord> records = TakeSnapshot(module);
        record = FindRecord(records, static_cast<uint32_t>(target));
        if (record != nullptr) seen = record->imagePath;
      }
    }
    module.Stop();
    module.Uninit();
    const std::string text(seen.begin(), seen.end());
    if (write(report[1], text.data(), text.size()) < 0) _exit(4);
    _exit(0);
  }
  close(report[1]);
  std::string shown;
  char buffer[512];
  for (ssize_t length; (length = read(report[0], buffer, sizeof buffer)) > 0;) {
    shown.append(buffer, static_cast<size_t>(length));
  }
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  kill(target, SIGKILL);
  waitpid(target, nullptr, 0);
  unlink(program.c_str());
  rmdir(directory);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host status " << status;
  EXPECT_EQ(shown, "(sleep)");
}

}  // namespace
}  // namespace tavrel::host
