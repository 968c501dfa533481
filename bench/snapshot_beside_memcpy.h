// GetProcessUsage's snapshot as the monitor takes it (the host's array taken
// and touched, the records copied under the lock, the array handed out and
// freed as the host frees it) beside its floor, one memcpy of as many
// records between blocks already in use: the two in alternating order on
// one thread, so that whatever else the machine does meets both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "process/process_snapshot.h"
#include "process/process_table.h"
#include "win32/win32.h"

namespace tavrel::bench {

// Counters: snapshot_us and memcpy_us, each one's time a call, and ratio,
// the one over the other; locked_us, the part of the snapshot's under the
// lock.
inline void AlternateSnapshotAndMemcpy(benchmark::State& state, const ProcessTable& table,
                                       CRITICAL_SECTION* lock) {
  const size_t bytes = table.count() * sizeof(ProcessUsageRecord);
  std::vector<unsigned char> source(bytes, 1), target(bytes, 2);
  using Clock = std::chrono::steady_clock;
  Clock::duration snapshotTime{}, memcpyTime{}, lockedTime{};
  bool snapshotFirst = true;
  for (auto _ : state) {
    for (int half = 0; half < 2; ++half) {
      const Clock::time_point start = Clock::now();
      if (snapshotFirst == (half == 0)) {
        ProcessSnapshot taken;
        taken.Prepare(table.CountHint());
        const Clock::time_point locked = Clock::now();
        EnterCriticalSection(lock);
        taken.Copy(table);
        LeaveCriticalSection(lock);
        lockedTime += Clock::now() - locked;
        ProcessUsageRecord* array = nullptr;
        int32_t count = 0;
        taken.HandOut(&array, &count);
        benchmark::DoNotOptimize(array);
        ::operator delete(array);
        snapshotTime += Clock::now() - start;
      } else {
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::ClobberMemory();
        memcpyTime += Clock::now() - start;
      }
    }
    snapshotFirst = !snapshotFirst;
  }
  const double calls = static_cast<double>(state.iterations());
  const double snapshotUs = std::chrono::duration<double, std::micro>(snapshotTime).count() / calls;
  const double memcpyUs = std::chrono::duration<double, std::micro>(memcpyTime).count() / calls;
  state.counters["snapshot_us"] = snapshotUs;
  state.counters["memcpy_us"] = memcpyUs;
  state.counters["ratio"] = snapshotUs / memcpyUs;
  state.counters["locked_us"] = std::chrono::duration<double, std::micro>(lockedTime).count() / calls;
  state.counters["records"] = static_cast<double>(table.count());
}

}  // namespace tavrel::bench
