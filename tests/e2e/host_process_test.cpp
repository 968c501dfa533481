// A host's view of the process table on the real system: a busy child shows
// up with its path and its share of the machine, leaves when it ends, and
// many host threads reading at once always get whole, sorted arrays.
// Portable.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "tests/e2e/host.h"
#include "tests/e2e/host_checks.h"

namespace tavrel::host {
namespace {

class HostProcessTest : public ModuleHostTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(module.Init(), 1);
    ASSERT_EQ(module.Start(), 1);
  }

  // The array as the host gets it, freed through the module (the readers of
  // host_checks.h free theirs with the global operator delete).
  static std::vector<ProcessUsageRecord> Snapshot() { return TakeSnapshot(module); }

  static const ProcessUsageRecord* Find(const std::vector<ProcessUsageRecord>& records,
                                        uint32_t id) {
    return FindRecord(records, id);
  }

};


// A record's usage against its process's share of the module's own cycle:
// the module's two reads of the process's time (lastCpuTime before and
// after) each lie between the system's readings around them, and the usage
// is what the growth between them gives, truncated, against any total that
// all processors' time can have grown by between the cycle's two samples.
::testing::AssertionResult ShareOfTheCycle(const MeasuredCycle& cycle, uint32_t processId,
                                           size_t reading) {
  const ProcessUsageRecord* before = FindRecord(cycle.previous, processId);
  const ProcessUsageRecord* after = FindRecord(cycle.records, processId);
  if (before == nullptr || after == nullptr) {
    return ::testing::AssertionFailure() << "process " << processId << " is missing";
  }
  const uint64_t start = static_cast<uint64_t>(before->lastCpuTime);
  const uint64_t end = static_cast<uint64_t>(after->lastCpuTime);
  if (start < cycle.startBefore.processes[reading] || start > cycle.startAfter.processes[reading] ||
      end < cycle.endBefore.processes[reading] || end > cycle.endAfter.processes[reading]) {
    return ::testing::AssertionFailure()
           << "times " << start << " and " << end << " are not the process's, read as "
           << cycle.startBefore.processes[reading] << " to " << cycle.startAfter.processes[reading]
           << " and " << cycle.endBefore.processes[reading] << " to "
           << cycle.endAfter.processes[reading];
  }
  const Growth total = cycle.Total();
  if (total.low == 0) return ::testing::AssertionFailure() << "all processors' time stood still";
  const uint64_t lowest = (end - start) * 100 / total.high;
  const uint64_t highest = (end - start) * 100 / total.low;
  if (after->cpuUsage >= lowest && after->cpuUsage <= highest) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "usage " << after->cpuUsage << " for a time that grew by " << (end - start)
         << " against all processors' " << total.low << " to " << total.high << " (" << lowest
         << " to " << highest << ", of " << ProcessorCount() << " processors)";
}

TEST_F(HostProcessTest, BusyChildAppearsWithItsPathAndShareAndLeavesWhenItEnds) {
  BusyCore hostCore;  // so that the host's own record has a share to show
  ChildProcess child("--spin");
  ASSERT_NE(child.id(), 0u);
  const std::u16string path = ExecutablePath();
  const uint32_t hostId = static_cast<uint32_t>(CurrentProcessId());
  const bool childTimesReported = SystemReportsOtherProcessesTimes();
  CycleWatch cycles(module, hostId, {hostId, child.id()});

  // The table fills at the second sample and usages come at the third: about
  // three seconds after Start.
  std::vector<ProcessUsageRecord> records;
  const ProcessUsageRecord* seen = nullptr;
  const ProcessUsageRecord* self = nullptr;
  for (int cycle = 0; cycle < 5; ++cycle) {
    records = cycles.Next();
    seen = Find(records, child.id());
    self = Find(records, hostId);
    if (seen != nullptr && self != nullptr && self->cpuUsage > 0 &&
        (seen->cpuUsage > 0 || !childTimesReported)) {
      break;
    }
  }
  ASSERT_NE(seen, nullptr) << "the child never appeared";
  ASSERT_NE(self, nullptr) << "the host itself is missing";
  EXPECT_TRUE(WellFormed(records.data(), static_cast<int32_t>(records.size())));
  EXPECT_TRUE(SamePath(seen->imagePath, path));
  EXPECT_TRUE(SamePath(self->imagePath, path));

  // Both shares over one of the module's cycles.
  MeasuredCycle cycle;
  ASSERT_TRUE(cycles.Measure(&cycle)) << "no cycle whose samples the readings frame";
  EXPECT_TRUE(ShareOfTheCycle(cycle, hostId, 0));
  if (childTimesReported) {
    EXPECT_TRUE(ShareOfTheCycle(cycle, child.id(), 1));
  }

  child.End();
  const uint32_t ended = seen->processId;
  bool gone = false;
  for (int waited = 0; waited < 2500 && !gone; waited += 100) {
    SleepMilliseconds(100);
    gone = Find(Snapshot(), ended) == nullptr;
  }
  EXPECT_TRUE(gone) << "the ended child is still in the table two cycles later";
}

TEST_F(HostProcessTest, ManyThreadsReadingAtOnceGetWholeSortedArrays) {
  // Wait for the table to fill, so that the readers see real arrays.
  for (int waited = 0; waited < kFirstTableLimitMilliseconds && Snapshot().empty();
       waited += 100) {
    SleepMilliseconds(100);
  }
  Readers readers(module, 8);
  SleepMilliseconds(3000);  // three sampling cycles with readers all along
  readers.Join();
  EXPECT_EQ(readers.faults(), 0);
  EXPECT_GT(readers.arrays(), 8);
}

}  // namespace
}  // namespace tavrel::host
