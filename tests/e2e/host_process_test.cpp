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


// A record's usage against the process's share of the same cycle as the
// system counts it: the module truncates (up to 1 less), and the two read at
// instants a few milliseconds apart (taken as up to 1 either way). However
// busy the machine, the share is the process's own.
void ExpectShareOfTheCycle(const ProcessUsageRecord& record, uint64_t processDelta,
                           uint64_t allDelta) {
  ASSERT_GT(allDelta, 0u);
  const double share = 100.0 * static_cast<double>(processDelta) / static_cast<double>(allDelta);
  EXPECT_GE(static_cast<double>(record.cpuUsage), share - 2) << "of " << ProcessorCount();
  EXPECT_LE(static_cast<double>(record.cpuUsage), share + 1) << "of " << ProcessorCount();
}

TEST_F(HostProcessTest, BusyChildAppearsWithItsPathAndShareAndLeavesWhenItEnds) {
  BusyCore hostCore;  // so that the host's own record has a share to show
  ChildProcess child("--spin");
  ASSERT_NE(child.id(), 0u);
  const std::u16string path = ExecutablePath();
  const uint32_t hostId = static_cast<uint32_t>(CurrentProcessId());
  const bool childTimesReported = SystemReportsOtherProcessesTimes();

  // The table fills at the second sample and usages come at the third: about
  // three seconds after Start.
  std::vector<ProcessUsageRecord> records;
  const ProcessUsageRecord* seen = nullptr;
  const ProcessUsageRecord* self = nullptr;
  for (int waited = 0; waited < 5000; waited += 100) {
    records = Snapshot();
    seen = Find(records, child.id());
    self = Find(records, hostId);
    if (seen != nullptr && self != nullptr && self->cpuUsage > 0 &&
        (seen->cpuUsage > 0 || !childTimesReported)) {
      break;
    }
    SleepMilliseconds(100);
  }
  ASSERT_NE(seen, nullptr) << "the child never appeared";
  ASSERT_NE(self, nullptr) << "the host itself is missing";
  EXPECT_TRUE(WellFormed(records.data(), static_cast<int32_t>(records.size())));
  EXPECT_TRUE(SamePath(seen->imagePath, path));
  EXPECT_TRUE(SamePath(self->imagePath, path));

  // Both shares over one cycle, against the system's figures read at its
  // two ends.
  CycleWatch cycles(module, hostId);
  ASSERT_FALSE(cycles.Next().empty());
  const uint64_t self0 = ProcessTime(hostId), child0 = ProcessTime(child.id());
  const uint64_t all0 = AllProcessorsTime();
  records = cycles.Next();
  const uint64_t self1 = ProcessTime(hostId), child1 = ProcessTime(child.id());
  const uint64_t all1 = AllProcessorsTime();
  seen = Find(records, child.id());
  self = Find(records, hostId);
  ASSERT_NE(seen, nullptr);
  ASSERT_NE(self, nullptr);
  ExpectShareOfTheCycle(*self, self1 - self0, all1 - all0);
  if (childTimesReported) ExpectShareOfTheCycle(*seen, child1 - child0, all1 - all0);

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
  for (int waited = 0; waited < 4000 && Snapshot().empty(); waited += 100) {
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
