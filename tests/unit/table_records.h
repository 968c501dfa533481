// Tables built outside the sampling thread, for tests and benchmarks: the
// records join the table as new processes do, in a cycle of their own
// (staged, ordered, committed), after those it holds.
#pragma once

#include <cstddef>
#include <new>

#include "process/table_cycle.h"

namespace tavrel::testing {

// False without memory, with the records before the one that found none
// appended.
inline bool AppendRecords(ProcessTable& table, const ProcessUsageRecord* records, size_t count) {
  TableCycle cycle(table);
  bool whole = true;
  for (size_t i = 0; i < count && whole; ++i) {
    auto* entry = new (std::nothrow) ProcessEntry;
    whole = entry != nullptr;
    if (!whole) break;
    entry->record = records[i];
    if (!cycle.Stage(entry)) {
      delete entry;
      whole = false;
    }
  }
  cycle.BeginChanges();
  for (ProcessEntry* entry = table.front(); entry != nullptr; entry = entry->next) {
    cycle.Order(entry);
  }
  cycle.FinishOrder();
  cycle.Commit();
  cycle.Release();
  return whole;
}

// False, with the table unchanged, without memory.
inline bool AppendRecord(ProcessTable& table, const ProcessUsageRecord& record) {
  return AppendRecords(table, &record, 1);
}

}  // namespace tavrel::testing
