// A test double with processes, and the table under test beside it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/process_snapshot.h"
#include "process/process_update.h"
#include "tests/unit/image_path_fixture.h"

namespace tavrel::testing {

class ProcessTest : public ImagePathTest {
 protected:
  // A process whose module file name is "C:\p<id>.exe".
  static ProcessScript Process(DWORD id, uint64_t kernelTime = 0, uint64_t userTime = 0) {
    ProcessScript process;
    process.id = id;
    process.hasModuleFileName = true;
    const std::string digits = std::to_string(id);
    process.moduleFileName = u"C:\\p" + std::u16string(digits.begin(), digits.end()) + u".exe";
    process.kernelTime = kernelTime;
    process.userTime = userTime;
    return process;
  }
  static void Add(DWORD id, uint64_t kernelTime = 0, uint64_t userTime = 0) {
    SystemDouble::AddProcess(Process(id, kernelTime, userTime));
  }

  // One computing cycle's table pass, as the sampling thread runs it (the
  // lock aside: there is one thread here).
  static void RunPass(TableCycle& cycle, ProcessTablePass& pass, int64_t totalDelta) {
    pass.RefreshProcessTable(cycle);
    pass.UpdateProcessUsage(cycle, totalDelta);
    cycle.Commit();
    cycle.Release();
  }
  void Cycle(int64_t totalDelta = 1000) { RunPass(cycle_, pass_, totalDelta); }

  // The snapshot of the table, taken as the monitor takes it.
  int32_t SnapshotProcessUsage(ProcessUsageRecord** outArray, int32_t* outCount) {
    if (outArray == nullptr || outCount == nullptr) return 0;
    ProcessSnapshot snapshot;
    if (!snapshot.Prepare(table_.CountHint()) || !snapshot.Copy(table_)) return 0;
    return snapshot.HandOut(outArray, outCount);
  }

  std::vector<DWORD> Ids() const {
    std::vector<DWORD> ids;
    for (const ProcessEntry* entry = table_.front(); entry != nullptr; entry = entry->next) {
      ids.push_back(entry->record.processId);
    }
    EXPECT_EQ(ids.size(), table_.count());
    return ids;
  }

  const ProcessUsageRecord& Record(DWORD id) const { return table_.Find(id)->record; }

  // A snapshot of the table, freed as a host frees it.
  std::vector<ProcessUsageRecord> Snapshot() {
    ProcessUsageRecord* array = nullptr;
    int32_t count = 0;
    std::vector<ProcessUsageRecord> records;
    if (SnapshotProcessUsage(&array, &count) == 1) {
      records.assign(array, array + count);
      ::operator delete(array);
    }
    return records;
  }

  ProcessTable table_;
  TableCycle cycle_{table_};
  ProcessTablePass pass_;
};

}  // namespace tavrel::testing
