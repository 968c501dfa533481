// Readers never wait on the sampling work: while a cycle's system call does
// not return (a file system that stopped answering), both queries answer at
// once with the last whole cycle, and the cycle, once the call returns, gives
// what it always gave.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/shared_lock.h"
#include "tests/double/call_hold.h"
#include "tests/unit/module_fixture.h"

namespace tavrel::testing {
namespace {

using platform::GetKernelStats;
using platform::ObjectKind;

struct Seen {
  DWORD id;
  std::u16string path;
  uint32_t cpuUsage;
  bool operator==(const Seen& other) const {
    return id == other.id && path == other.path && cpuUsage == other.cpuUsage;
  }
};

std::vector<Seen> Snapshot() {
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  std::vector<Seen> seen;
  if (GetProcessUsage(&array, &count) != 1) return seen;
  HeapExemption exempt;
  for (int32_t i = 0; i < count; ++i) {
    seen.push_back({array[i].processId, std::u16string(array[i].imagePath), array[i].cpuUsage});
  }
  ::operator delete(array);
  return seen;
}

ProcessScript Process(DWORD id, const char16_t* path, uint64_t kernelTime) {
  ProcessScript process;
  process.id = id;
  process.hasModuleFileName = true;
  process.moduleFileName = path;
  process.kernelTime = kernelTime;
  return process;
}

class ReaderWaitTest : public ModuleTest {};

TEST_F(ReaderWaitTest, SnapshotsShareTheLockAndACommitWaitsForTheCopiesUnderWay) {
  // Left to a commit that would wait for ever, should the test fail so.
  auto lock = std::make_unique<SharedLock>();
  ASSERT_TRUE(lock->Acquire());
  lock->EnterShared();  // a copy under way
  // Another reader copies beside it: were readers to exclude each other,
  // this join would never return.
  std::thread other([&lock] {
    lock->EnterShared();
    lock->LeaveShared();
  });
  other.join();
  std::atomic<bool> committed{false};
  // The waits on events under way elsewhere in the process, before the
  // commit's own.
  const long waitingBefore = GetKernelStats().Waiting(ObjectKind::Event);
  std::thread commit([&] {
    lock->EnterAlone();
    committed = true;
    lock->LeaveAlone();
  });
  // The copy goes on until the commit waits for it, or enters beside it.
  while (!committed.load() && GetKernelStats().Waiting(ObjectKind::Event) <= waitingBefore) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(committed.load()) << "the commit entered while a copy ran";
  const long signals = GetKernelStats().eventsSet;
  lock->LeaveShared();
  // The last copy out wakes the commit.
  const bool signalled = GetKernelStats().eventsSet == signals + 1;
  EXPECT_TRUE(signalled) << "the last copy out left the commit waiting";
  if (!signalled && !committed.load()) {
    commit.detach();
    lock.release();
    return;
  }
  commit.join();
  EXPECT_TRUE(committed.load());
  // And readers come in again after it.
  lock->EnterShared();
  lock->LeaveShared();
  lock->Release();
  EXPECT_EQ(GetKernelStats().Live(ObjectKind::Event), 0);
}

// A host that forks while another of its threads copies: the copy is the
// parent's, and the child's first commit does not wait for it.
TEST_F(ReaderWaitTest, ChildForkedDuringACopyCommitsAtOnce) {
  SharedLock lock;
  ASSERT_TRUE(lock.Acquire());
  std::atomic<bool> copying{false};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    lock.EnterShared();
    copying = true;
    while (!done.load()) std::this_thread::yield();
    lock.LeaveShared();
  });
  while (!copying.load()) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);  // a commit that waits for the parent's copy ends by the signal
    lock.EnterAlone();
    lock.LeaveAlone();
    lock.EnterShared();
    lock.LeaveShared();
    _exit(0);
  }
  done = true;
  reader.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The parent's lock is its own still.
  lock.EnterAlone();
  lock.LeaveAlone();
  lock.Release();
}

TEST_F(ReaderWaitTest, HeldSystemCallLeavesBothQueriesAnsweringWithTheLastWholeCycle) {
  // The enumeration, a path lookup's open and its query, a record's times.
  for (Call held : {Call::EnumProcesses, Call::OpenProcess, Call::GetModuleFileNameExW,
                    Call::GetProcessTimes}) {
    SCOPED_TRACE(static_cast<int>(held));
    SystemDouble::Reset();
    SystemDouble::AddProcess(Process(4, u"C:\\busy.exe", 1000));
    SystemDouble::AddProcess(Process(8, u"C:\\ends.exe", 0));
    SystemDouble::QueueTotals(10000, 9000);
    SystemDouble::AdvanceEachQuery(10000, 7500);  // 25 % busy
    ASSERT_EQ(Init(), 1);
    ASSERT_EQ(Start(), 1);
    ASSERT_TRUE(SystemDouble::RunCycles(2));
    const std::vector<Seen> last = Snapshot();
    ASSERT_EQ(last, (std::vector<Seen>{{4, u"C:\\busy.exe", 0}, {8, u"C:\\ends.exe", 0}}));
    ASSERT_EQ(Cpu(), 25);

    // The next cycle changes everything: a new process to look up, a usage,
    // a process gone, the CPU figure.
    SystemDouble::AddProcess(Process(12, u"C:\\new.exe", 0));
    SystemDouble::SetProcessTimes(4, 3500, 0);  // 2500 of 10000
    SystemDouble::RemoveProcess(8);
    SystemDouble::AdvanceEachQuery(10000, 5000);  // 50 % busy
    CallHold::Arm(held);
    bool completed = false;
    std::thread cycle([&completed] { completed = SystemDouble::RunCycles(1); });
    ASSERT_TRUE(CallHold::WaitUntilHeld());
    EXPECT_EQ(Cpu(), 25);
    EXPECT_EQ(Snapshot(), last);
    EXPECT_TRUE(CallHold::Held()) << "the queries waited for the held call";
    CallHold::Release();
    cycle.join();
    ASSERT_TRUE(completed);

    EXPECT_EQ(Cpu(), 50);
    EXPECT_EQ(Snapshot(), (std::vector<Seen>{{4, u"C:\\busy.exe", 25}, {12, u"C:\\new.exe", 0}}));
    Stop();
    Uninit();
  }
}

}  // namespace
}  // namespace tavrel::testing
