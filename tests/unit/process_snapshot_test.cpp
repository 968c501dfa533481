// The snapshot a host gets: its order, its layout, its failures, and when
// the table first fills after Start.

#include <algorithm>
#include <cstring>
#include <vector>

#include "include/tavrel.h"
#include "process/process_snapshot.h"
#include "tests/double/heap_double.h"
#include "tests/unit/module_fixture.h"
#include "tests/unit/process_fixture.h"
#include "tests/unit/table_records.h"

namespace tavrel::testing {
namespace {

class SnapshotTest : public ProcessTest {
 protected:
  void Append(DWORD id, uint32_t cpuUsage, int64_t lastCpuTime = 0) {
    ProcessUsageRecord record;
    std::memset(&record, 0, sizeof record);
    record.processId = id;
    record.cpuUsage = cpuUsage;
    record.lastCpuTime = lastCpuTime;
    record.imagePath[0] = u'p';
    ASSERT_TRUE(AppendRecord(table_, record));
  }

  static std::vector<std::pair<DWORD, uint32_t>> OrderOf(const std::vector<ProcessUsageRecord>& records) {
    std::vector<std::pair<DWORD, uint32_t>> order;
    for (const auto& record : records) order.emplace_back(record.processId, record.cpuUsage);
    return order;
  }
};

using Order = std::vector<std::pair<DWORD, uint32_t>>;


TEST_F(SnapshotTest, HighestUsageFirstTiesInTableOrder) {
  const uint32_t usages[] = {30, 5, 30, 0, 5};
  for (DWORD i = 0; i < 5; ++i) Append(i + 1, usages[i]);
  EXPECT_EQ(OrderOf(Snapshot()), (Order{{1, 30}, {3, 30}, {2, 5}, {5, 5}, {4, 0}}));
}

TEST_F(SnapshotTest, UsageComparesUnsigned) {
  Append(1, 100);
  Append(2, 0x80000000u);  // a negative quotient's low 32 bits
  Append(3, 250);
  Append(4, 0);
  EXPECT_EQ(OrderOf(Snapshot()), (Order{{2, 0x80000000u}, {3, 250}, {1, 100}, {4, 0}}));
}

TEST_F(SnapshotTest, OrderIsAStableSortOfTheTable) {
  // Many records, many ties, values with the top bit set: the order must be
  // that of a stable sort, whatever cycles the rearrangement goes through.
  std::vector<std::pair<DWORD, uint32_t>> expected;
  uint32_t state = 12345;
  for (DWORD id = 1; id <= 300; ++id) {
    state = state * 1103515245u + 12345u;
    const uint32_t usage = (state >> 16) % 7 == 0 ? 0x90000000u + (state >> 28) : (state >> 16) % 13;
    Append(id, usage);
    expected.emplace_back(id, usage);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const auto records = Snapshot();
  EXPECT_EQ(OrderOf(records), expected);
  for (const auto& record : records) EXPECT_EQ(record.imagePath[0], u'p');
}

TEST_F(SnapshotTest, EqualUsageKeepsTableOrder) {
  for (DWORD id : {9, 3, 7, 1}) Append(id, 0);
  EXPECT_EQ(OrderOf(Snapshot()), (Order{{9, 0}, {3, 0}, {7, 0}, {1, 0}}));
}

TEST_F(SnapshotTest, ArrayIsCountRecordsOf568BytesCopiedWhole) {
  Append(4, 7, 123456789);
  Append(8, 9, -5);
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  ASSERT_EQ(SnapshotProcessUsage(&array, &count), 1);
  ASSERT_EQ(count, 2);
  const auto* bytes = reinterpret_cast<const unsigned char*>(array);
  uint32_t id = 0;
  int64_t lastCpuTime = 0;
  std::memcpy(&id, bytes + 568 + 0, 4);
  std::memcpy(&lastCpuTime, bytes + 568 + 552, 8);
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(lastCpuTime, 123456789);
  EXPECT_EQ(std::memcmp(&array[1], &table_.Find(4)->record, 568), 0);
  EXPECT_EQ(array[0].reserved, 0);
  ::operator delete(array);

  // Two snapshots with no cycle between are the same.
  const auto first = Snapshot();
  const auto second = Snapshot();
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * 568), 0);
}

TEST_F(SnapshotTest, OrderIsThatOfTheLastAppliedCycle) {
  for (DWORD id : {4, 8, 12}) Add(id, 100, 0);
  Cycle();
  SystemDouble::SetProcessTimes(4, 200, 0);  // 10 of 1000
  SystemDouble::SetProcessTimes(8, 400, 0);  // 30
  SystemDouble::SetProcessTimes(12, 300, 0); // 20
  Cycle();
  const Order applied{{8, 30}, {12, 20}, {4, 10}};
  ASSERT_EQ(OrderOf(Snapshot()), applied);

  // The next cycle has measured other figures, which would order the
  // records otherwise, but is not applied yet: two calls in between get the
  // last applied cycle, byte for byte.
  SystemDouble::SetProcessTimes(4, 700, 0);  // 50
  SystemDouble::SetProcessTimes(12, 500, 0); // 20
  Add(16, 5, 0);
  pass_.RefreshProcessTable(cycle_);
  pass_.UpdateProcessUsage(cycle_, 1000);
  const auto first = Snapshot();
  const auto second = Snapshot();
  EXPECT_EQ(OrderOf(first), applied);
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * 568), 0);

  cycle_.Commit();
  cycle_.Release();
  EXPECT_EQ(OrderOf(Snapshot()), (Order{{4, 50}, {12, 20}, {8, 0}, {16, 0}}));
}

TEST_F(SnapshotTest, NothingIsWrittenWhenNothingIsHandedOut) {
  auto* const sentinel = reinterpret_cast<ProcessUsageRecord*>(0x1234);
  ProcessUsageRecord* array = sentinel;
  int32_t count = -7;
  EXPECT_EQ(SnapshotProcessUsage(&array, &count), 0);  // empty
  Append(4, 1);
  EXPECT_EQ(SnapshotProcessUsage(nullptr, &count), 0);
  EXPECT_EQ(SnapshotProcessUsage(&array, nullptr), 0);
  const long blocks = HeapDouble::LiveBlocks();
  // The array is the one allocation.
  HeapDouble::FailAllocation(1);
  EXPECT_EQ(SnapshotProcessUsage(&array, &count), 0);
  HeapDouble::Clear();
  EXPECT_EQ(HeapDouble::LiveBlocks(), blocks);
  EXPECT_EQ(array, sentinel);
  EXPECT_EQ(count, -7);
  // The lock was left each time.
  EXPECT_EQ(Snapshot().size(), 1u);
}

// The records a snapshot of `table` must hold: those of its list, by usage
// (unsigned) from the highest, ties in table order.
std::vector<ProcessUsageRecord> CommittedRecords(const ProcessTable& table) {
  std::vector<ProcessUsageRecord> records;
  for (const ProcessEntry* entry = table.front(); entry != nullptr; entry = entry->next) {
    records.push_back(entry->record);
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.cpuUsage > b.cpuUsage; });
  return records;
}

void ExpectSnapshotIsCommittedTable(const ProcessTable& table) {
  const std::vector<ProcessUsageRecord> wanted = CommittedRecords(table);
  HeapExemption snapshotsMemory;
  ProcessSnapshot snapshot;
  ASSERT_TRUE(snapshot.Prepare(table.CountHint()));
  ASSERT_TRUE(snapshot.Copy(table));
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  ASSERT_TRUE(snapshot.HandOut(&array, &count));
  ASSERT_EQ(static_cast<size_t>(count), wanted.size());
  EXPECT_EQ(std::memcmp(array, wanted.data(), wanted.size() * sizeof wanted[0]), 0);
  ::operator delete(array);
}

// Cycle after cycle, most records keep their usage and their place, some
// change one or both, now and then one is replaced for another program,
// processes end and new ones come: after each commit the snapshot is the
// committed table, byte for byte.
TEST_F(SnapshotTest, AfterEveryCycleTheSnapshotIsTheCommittedTable) {
  constexpr DWORD kProcesses = 60;
  std::vector<uint64_t> time(4 * kProcesses + 200, 0);
  std::vector<DWORD> live;
  for (DWORD id = 4; id <= 4 * kProcesses; id += 4) {
    Add(id);
    live.push_back(id);
  }
  DWORD nextId = 4 * kProcesses + 4;
  uint32_t random = 7;
  auto draw = [&random](uint32_t below) {
    random = random * 1103515245u + 12345u;
    return (random >> 16) % below;
  };
  Cycle();
  for (int cycle = 0; cycle < 40; ++cycle) {
    SCOPED_TRACE(cycle);
    for (size_t i = 0; i < live.size(); ++i) {
      const DWORD id = live[i];
      // A few run at a steady rate (their record changes, their place
      // stays), a few at changing ones, the rest sleep.
      const uint64_t ran = i % 10 == 0 ? 50 : i % 10 == 1 ? 10 * draw(4) : 0;
      time[id] += ran;
      SystemDouble::SetProcessTimes(id, time[id], 0);
    }
    if (cycle % 5 == 2) {
      const size_t which = draw(static_cast<uint32_t>(live.size()));
      ProcessScript other = Process(live[which], time[live[which]], 0);
      other.imageStamp = static_cast<uint64_t>(cycle) + 1;
      other.moduleFileName = u"C:\\other.exe";
      SystemDouble::AddProcess(other);
    }
    if (cycle % 7 == 3 && nextId < time.size()) {
      const size_t which = draw(static_cast<uint32_t>(live.size()));
      SystemDouble::RemoveProcess(live[which]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(which));
      for (int k = 0; k < 2; ++k, nextId += 4) {
        Add(nextId);
        live.push_back(nextId);
      }
    }
    Cycle();
    ExpectSnapshotIsCommittedTable(table_);
  }
  for (DWORD id : live) SystemDouble::RemoveProcess(id);
}

// A cycle that changes every kind of thing (usages, a record replaced for
// another program, a third of the processes gone and as many new as there
// were, more than the table had room to write its records in order for), with
// any one of its allocations failing: until its commit the snapshot is the
// table before it, from then on the committed table, and so after the next
// cycle.
TEST_F(SnapshotTest, ACycleWithAnyAllocationFailingChangesTheSnapshotOnlyAtItsCommit) {
  constexpr DWORD kProcesses = 150;
  for (long nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    for (DWORD id = 1; id <= kProcesses; ++id) Add(id * 4, id * 10);
    ProcessTable table;
    TableCycle cycle(table);
    ProcessTablePass pass;
    RunPass(cycle, pass, 1000);
    RunPass(cycle, pass, 1000);
    for (DWORD id = 1; id <= kProcesses; ++id) {
      SystemDouble::SetProcessTimes(id * 4, id * 10 + (id % 7) * 100, id);
    }
    ProcessScript other = Process(kProcesses * 4, 0, 5000);
    other.imageStamp = 9;
    other.moduleFileName = u"C:\\other.exe";
    SystemDouble::AddProcess(other);
    for (DWORD id = 1; id <= kProcesses / 3; ++id) SystemDouble::RemoveProcess(id * 4);
    for (DWORD id = 1; id <= kProcesses; ++id) Add((kProcesses + id) * 4, 10, 10);

    HeapDouble::FailAllocation(nth);
    pass.RefreshProcessTable(cycle);
    pass.UpdateProcessUsage(cycle, 1000);
    ExpectSnapshotIsCommittedTable(table);
    cycle.Commit();
    cycle.Release();
    const bool failed = HeapDouble::FailedAllocations() > 0;
    HeapDouble::Clear();
    ExpectSnapshotIsCommittedTable(table);
    RunPass(cycle, pass, 1000);
    ExpectSnapshotIsCommittedTable(table);

    for (DWORD id = 1; id <= 2 * kProcesses; ++id) {
      SystemDouble::RemoveProcess(id * 4);
    }
    if (!failed) break;
  }
}

class ProcessLifecycleTest : public ModuleTest {};

TEST_F(ProcessLifecycleTest, TableFillsAtTheSecondSampleAndUsagesComeAtTheThird) {
  ProcessScript process;
  process.id = 40;
  process.hasModuleFileName = true;
  process.moduleFileName = u"C:\\busy.exe";
  process.kernelTime = 1000;
  SystemDouble::AddProcess(process);
  SystemDouble::QueueTotals(10000, 9000);
  SystemDouble::QueueTotals(20000, 18000);
  SystemDouble::QueueTotals(30000, 27000);
  ASSERT_EQ(Init(), 1);
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  EXPECT_EQ(GetProcessUsage(&array, &count), 0);  // before Start
  ASSERT_EQ(Start(), 1);

  ASSERT_TRUE(SystemDouble::RunCycles(1));  // the baseline
  EXPECT_EQ(GetProcessUsage(&array, &count), 0);

  ASSERT_TRUE(SystemDouble::RunCycles(1));  // the table fills; no usage yet
  ASSERT_EQ(GetProcessUsage(&array, &count), 1);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(array[0].processId, 40u);
  EXPECT_EQ(std::u16string(array[0].imagePath), u"C:\\busy.exe");
  EXPECT_EQ(array[0].cpuUsage, 0u);
  ::operator delete(array);

  SystemDouble::SetProcessTimes(40, 3500, 0);  // a quarter of the 10000
  ASSERT_TRUE(SystemDouble::RunCycles(1));
  ASSERT_EQ(GetProcessUsage(&array, &count), 1);
  EXPECT_EQ(array[0].cpuUsage, 25u);
  ::operator delete(array);

  // After Stop the last table stays readable.
  Stop();
  ASSERT_EQ(GetProcessUsage(&array, &count), 1);
  EXPECT_EQ(array[0].cpuUsage, 25u);
  ::operator delete(array);
  EXPECT_EQ(GetProcessUsage(nullptr, &count), 0);
  Uninit();
  EXPECT_EQ(GetProcessUsage(&array, &count), 0);
}

TEST_F(ProcessLifecycleTest, FreeProcessUsageGivesTheArrayBackInAnyState) {
  ProcessScript process;
  process.id = 40;
  SystemDouble::AddProcess(process);
  SystemDouble::QueueTotals(10000, 9000);
  SystemDouble::QueueTotals(20000, 18000);
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(SystemDouble::RunCycles(2));
  const long blocks = HeapDouble::LiveBlocks();
  ProcessUsageRecord* kept = nullptr;
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  ASSERT_EQ(GetProcessUsage(&kept, &count), 1);
  ASSERT_EQ(GetProcessUsage(&array, &count), 1);
  EXPECT_EQ(HeapDouble::LiveBlocks(), blocks + 2);
  FreeProcessUsage(array);
  EXPECT_EQ(HeapDouble::LiveBlocks(), blocks + 1);
  // An array outlives the monitor that made it; null is nothing to free.
  Stop();
  Uninit();
  const long withoutMonitor = HeapDouble::LiveBlocks();
  FreeProcessUsage(kept);
  FreeProcessUsage(nullptr);
  EXPECT_EQ(HeapDouble::LiveBlocks(), withoutMonitor - 1);
}

}  // namespace
}  // namespace tavrel::testing
