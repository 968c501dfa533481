// The module under a system that fails: every platform call fails now and
// then, reproducibly, while the host starts, stops and reads; and every
// allocation fails in turn. Whatever fails, the module gives its documented
// results, keeps its table whole, never blocks and leaks nothing.

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "imagepath/image_path.h"
#include "tests/unit/module_fixture.h"
#include "tests/unit/process_fixture.h"

namespace tavrel::testing {
namespace {

using platform::GetKernelStats;
using platform::ObjectKind;

enum class Allocation { kNew, kMalloc };

// Runs `attempt` again and again with its nth allocation of that kind
// failing, n = 1, 2, ..., until a run has none fail; `check(failed, nth)`
// follows each run, once the heap double is told to fail no more.
template <typename Attempt, typename Check>
void FailEachAllocationInTurn(Allocation kind, Attempt attempt, Check check) {
  for (long nth = 1;; ++nth) {
    if (kind == Allocation::kMalloc) {
      HeapDouble::FailMalloc(nth);
    } else {
      HeapDouble::FailAllocation(nth);
    }
    attempt();
    const bool failed = HeapDouble::FailedAllocations() > 0;
    HeapDouble::Clear();
    check(failed, nth);
    if (!failed) return;
  }
}

// What every snapshot must be: unique ids that are not 0, paths terminated
// with only zeros after them, sorted by usage (unsigned) from the highest.
void ExpectWellFormed(const ProcessUsageRecord* array, int32_t count) {
  HeapExemption exempt;
  std::set<uint32_t> ids;
  for (int32_t i = 0; i < count; ++i) {
    const ProcessUsageRecord& record = array[i];
    ASSERT_NE(record.processId, 0u);
    ASSERT_TRUE(ids.insert(record.processId).second) << "id " << record.processId << " twice";
    if (i > 0) {
      ASSERT_GE(array[i - 1].cpuUsage, record.cpuUsage);
    }
    size_t length = 0;
    while (length < TAVREL_IMAGE_PATH_LENGTH && record.imagePath[length] != 0) ++length;
    ASSERT_LT(length, size_t(TAVREL_IMAGE_PATH_LENGTH));
    for (size_t k = length; k < TAVREL_IMAGE_PATH_LENGTH; ++k) ASSERT_EQ(record.imagePath[k], 0);
    ASSERT_EQ(record.reserved, 0);
  }
}

class FaultInjectionTest : public ModuleTest {};

// The machine: processes start and end, ids come back for new processes.
// Their times stand still, so every usage is 0 and a snapshot lists the
// table in its own order, which is what the order checks below rely on.
class Machine {
 public:
  explicit Machine(uint32_t seed) : random_(seed) {
    for (int i = 0; i < 24; ++i) Start();
  }
  void Churn() {
    HeapExemption exempt;
    if (running_.empty() || random_() % 2 == 0) {
      Start();
    } else {
      const size_t victim = random_() % running_.size();
      SystemDouble::RemoveProcess(running_[victim]);
      ended_.push_back(running_[victim]);
      running_.erase(running_.begin() + static_cast<long>(victim));
    }
  }

 private:
  void Start() {
    // Now and then an ended process's id goes to a new process.
    DWORD id = nextId_;
    if (!ended_.empty() && random_() % 3 == 0) {
      id = ended_.back();
      ended_.pop_back();
    } else {
      nextId_ += 4;
    }
    ProcessScript process;
    process.id = id;
    process.hasModuleFileName = true;
    process.moduleFileName = u"C:\\Program Files\\app" + std::u16string(1, u'a' + id % 26) + u".exe";
    process.hasFullImageName = true;
    process.fullImageName = process.moduleFileName;
    process.nativeImageName = u"\\Device\\HarddiskVolume1\\x.exe";
    process.creationTime = ++created_;
    process.kernelTime = 1000 + id;
    SystemDouble::AddProcess(process);
    running_.push_back(id);
  }

  std::mt19937 random_;
  std::vector<DWORD> running_;
  std::vector<DWORD> ended_;
  DWORD nextId_ = 4;
  uint64_t created_ = 0;
};

TEST_F(FaultInjectionTest, TenThousandCyclesOfFailingCallsKeepEverythingWhole) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    SystemDouble::Reset();
    SystemDouble::AddDrive(u'C', u"\\Device\\HarddiskVolume1");
    SystemDouble::QueueTotals(1000000, 500000);
    SystemDouble::AdvanceEachQuery(10000, 5000);
    const long blocks = HeapDouble::LiveBlocks();
    const long mallocs = HeapDouble::LiveMallocBlocks();
    Machine machine(static_cast<uint32_t>(seed));
    std::mt19937 host(static_cast<uint32_t>(seed) + 100);
    ASSERT_EQ(Init(), 1);
    SystemDouble::FailAtRate(0.10, seed);

    bool running = false;
    long snapshots = 0;
    std::vector<DWORD> lastOrder;
    for (int step = 0; step < 10000; ++step) {
      const unsigned action = host() % 100;
      if (action < 4) {
        Stop();
        running = false;
      } else if (action < 8 || !running) {
        // A failed Start leaves the monitor stopped, and a later one tries
        // again.
        const int32_t started = Start();
        ASSERT_TRUE(started == 0 || started == 1);
        running = started == 1;
      }
      if (action % 10 == 0) machine.Churn();
      if (running) {
        ASSERT_TRUE(SystemDouble::RunCycles(1)) << "step " << step;
      }

      ProcessUsageRecord* array = nullptr;
      int32_t count = 0;
      if (GetProcessUsage(&array, &count) == 0) {
        HeapExemption exempt;
        lastOrder.clear();
        continue;
      }
      ExpectWellFormed(array, count);
      ++snapshots;
      HeapExemption exempt;
      // First-seen order: records that stay keep their order, and new ones
      // come after them.
      std::vector<DWORD> order;
      for (int32_t i = 0; i < count; ++i) order.push_back(array[i].processId);
      ::operator delete(array);
      std::vector<DWORD> kept;
      for (DWORD id : order) {
        if (std::find(lastOrder.begin(), lastOrder.end(), id) != lastOrder.end()) kept.push_back(id);
      }
      std::vector<DWORD> keptBefore;
      for (DWORD id : lastOrder) {
        if (std::find(kept.begin(), kept.end(), id) != kept.end()) keptBefore.push_back(id);
      }
      ASSERT_EQ(kept, keptBefore) << "step " << step;
      ASSERT_TRUE(std::equal(kept.begin(), kept.end(), order.begin())) << "step " << step;
      lastOrder = order;
    }
    EXPECT_GT(SystemDouble::InjectedFailures(), 1000);
    EXPECT_GT(snapshots, 5000);  // the table was there to check most of the time
    SystemDouble::FailAtRate(0, 0);
    Stop();
    Uninit();
    ExpectNothingHeld();
    const auto stats = GetKernelStats();
    EXPECT_EQ(stats.Live(ObjectKind::Process), 0);
    EXPECT_EQ(stats.Live(ObjectKind::File), 0);
    EXPECT_EQ(stats.liveCriticalSections, 0);
    EXPECT_EQ(HeapDouble::LiveBlocks(), blocks);
    EXPECT_EQ(HeapDouble::LiveMallocBlocks(), mallocs);
  }
}

TEST_F(FaultInjectionTest, InitWithoutMemoryAtEveryAllocation) {
  const long blocks = HeapDouble::LiveBlocks();
  int32_t created = 0;
  FailEachAllocationInTurn(
      Allocation::kNew, [&] { created = Init(); },
      [&](bool failed, long) {
        EXPECT_EQ(created, failed ? 0 : 1);
        if (failed) {
          EXPECT_EQ(HeapDouble::LiveBlocks(), blocks);
        }
      });
  Uninit();
  EXPECT_EQ(HeapDouble::LiveBlocks(), blocks);
}

TEST_F(FaultInjectionTest, StartWithoutMemoryAtEveryAllocation) {
  ASSERT_EQ(Init(), 1);
  const long blocks = HeapDouble::LiveBlocks();
  int32_t started = 0;
  FailEachAllocationInTurn(
      Allocation::kNew, [&] { started = Start(); },
      [&](bool failed, long nth) {
        EXPECT_EQ(started, failed ? 0 : 1) << nth;
        Stop();
        ExpectNothingHeld();
        EXPECT_EQ(HeapDouble::LiveBlocks(), blocks) << nth;
      });
}

class OutOfMemoryTest : public ProcessTest {};

TEST_F(OutOfMemoryTest, SnapshotWithoutMemoryAtEveryAllocation) {
  for (DWORD id : {4, 8, 12}) Add(id, 100 * id);
  Cycle();
  const long blocks = HeapDouble::LiveBlocks();
  ProcessUsageRecord* array = nullptr;
  int32_t count = -1;
  int32_t result = 0;
  FailEachAllocationInTurn(
      Allocation::kNew,
      [&] {
        array = nullptr;
        count = -1;
        result = SnapshotProcessUsage(&array, &count);
      },
      [&](bool failed, long nth) {
        if (failed) {
          EXPECT_EQ(result, 0);
          EXPECT_EQ(array, nullptr);
          EXPECT_EQ(count, -1);
        } else {
          EXPECT_EQ(result, 1);
          EXPECT_EQ(count, 3);
          ::operator delete(array);
        }
        // The lock is free again: a cycle can run.
        Cycle();
        EXPECT_EQ(table_.count(), 3u);
        EXPECT_EQ(HeapDouble::LiveBlocks(), blocks) << nth;
      });
}

TEST_F(OutOfMemoryTest, PathLookupWithoutMemoryAtEveryAllocation) {
  SystemDouble::AddDrive(u'D', u"\\Device\\HarddiskVolume2");
  ProcessScript process;
  process.id = 4;
  process.hasFullImageName = true;
  process.fullImageName = u"D:\\Tools\\app.exe";
  process.nativeImageName = u"\\Device\\HarddiskVolume2\\Tools\\native.exe";
  SystemDouble::AddProcess(process);
  // Both kinds of allocation: handles (operator new) and the native name's
  // block (malloc).
  for (Allocation kind : {Allocation::kNew, Allocation::kMalloc}) {
    WCHAR path[272];
    int result = 0;
    FailEachAllocationInTurn(
        kind,
        [&] {
          std::fill(std::begin(path), std::end(path), WCHAR(0));
          result = ResolveImagePath(4, path, 272);
        },
        [&](bool failed, long nth) {
          SCOPED_TRACE(nth);
          // Without the native name the Win32 name stands; without any handle,
          // nothing is found. Either way the buffer holds a whole path or none.
          const std::u16string found(path);
          EXPECT_TRUE(found == u"D:\\Tools\\native.exe" || found == u"D:\\Tools\\app.exe" ||
                      (found.empty() && result == 0))
              << std::string(found.begin(), found.end());
          ExpectNothingOpen();
          if (!failed) {
            EXPECT_EQ(found, u"D:\\Tools\\native.exe");
          }
        });
  }
}

}  // namespace
}  // namespace tavrel::testing
