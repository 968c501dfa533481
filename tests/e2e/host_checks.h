// Checks a host makes of what the module hands it. Portable.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "include/tavrel.h"
#include "tests/e2e/host.h"

namespace tavrel::host {

// Whether an array is what the host is promised: sorted by usage (unsigned)
// from the highest down, ids unique and not 0, every path terminated with
// only zeros after it.
inline ::testing::AssertionResult WellFormed(const ProcessUsageRecord* array, int32_t count) {
  std::set<uint32_t> ids;
  for (int32_t i = 0; i < count; ++i) {
    const ProcessUsageRecord& record = array[i];
    if (i > 0 && array[i - 1].cpuUsage < record.cpuUsage) {
      return ::testing::AssertionFailure() << "not sorted at " << i;
    }
    if (record.processId == 0 || !ids.insert(record.processId).second) {
      return ::testing::AssertionFailure() << "id " << record.processId << " at " << i;
    }
    if (record.reserved != 0) return ::testing::AssertionFailure() << "reserved at " << i;
    size_t length = 0;
    while (length < TAVREL_IMAGE_PATH_LENGTH && record.imagePath[length] != 0) ++length;
    if (length == TAVREL_IMAGE_PATH_LENGTH) {
      return ::testing::AssertionFailure() << "path not terminated at " << i;
    }
    for (size_t k = length; k < TAVREL_IMAGE_PATH_LENGTH; ++k) {
      if (record.imagePath[k] != 0) {
        return ::testing::AssertionFailure() << "text after the path's end at " << i;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The array as a host gets it, freed through the module; empty when the
// module gives none.
inline std::vector<ProcessUsageRecord> TakeSnapshot(const Module& module) {
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  std::vector<ProcessUsageRecord> records;
  if (module.GetProcessUsage(&array, &count) == 1) {
    records.assign(array, array + count);
    module.FreeProcessUsage(array);
  }
  return records;
}

inline const ProcessUsageRecord* FindRecord(const std::vector<ProcessUsageRecord>& records,
                                            uint32_t id) {
  for (const auto& record : records) {
    if (record.processId == id) return &record;
  }
  return nullptr;
}

// The module's sampling cycles as a host can see them, so that a test reads
// the system's own figures at the module's sample instants rather than over
// windows of its own. A process that runs without pause has a new
// lastCpuTime (its time as the module read it) after every cycle; the first
// array in which it changed is the cycle's. The system's figures read then
// are late by the poll and by what the cycle did after its reads, much the
// same from one cycle to the next, so that windows from cycle to cycle line
// up with the module's.
class CycleWatch {
 public:
  CycleWatch(const Module& module, uint32_t busyProcess)
      : module_(module), busyProcess_(busyProcess) {}

  // The first array of the next cycle; empty when none came within the limit.
  std::vector<ProcessUsageRecord> Next(int limitMilliseconds = 5000) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMilliseconds);
    bool first = true;
    int64_t before = 0;
    for (;;) {
      std::vector<ProcessUsageRecord> records = TakeSnapshot(module_);
      const ProcessUsageRecord* record = FindRecord(records, busyProcess_);
      const int64_t seen = record != nullptr ? record->lastCpuTime : -1;
      if (first) {
        before = seen;
        first = false;
      } else if (seen != before && seen != -1) {
        return records;
      }
      if (std::chrono::steady_clock::now() >= deadline) return {};
      SleepMilliseconds(kPollMilliseconds);
    }
  }

 private:
  static constexpr int kPollMilliseconds = 2;
  const Module& module_;
  uint32_t busyProcess_;
};

// The module's memory figure against the system's own, read just before and
// just after it: memory that others take or free meanwhile is no fault.
inline ::testing::AssertionResult MemoryFigureAgrees(const Module& module, int tolerance) {
  const int before = MemoryLoadPercent();
  int32_t usage[2] = {-1, -1};
  if (module.GetCpuMemoryUsage(usage) != 1) return ::testing::AssertionFailure() << "no figure";
  const int after = MemoryLoadPercent();
  const int low = (before < after ? before : after) - tolerance;
  const int high = (before < after ? after : before) + tolerance;
  if (usage[1] >= low && usage[1] <= high) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "memory " << usage[1] << ", the system's " << before
                                       << " before and " << after << " after";
}

// Host threads that read both figures without pause until stopped, and
// count the arrays they got and everything not as promised.
class Readers {
 public:
  Readers(const Module& module, int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, &module] {
        while (!stop_.load(std::memory_order_relaxed)) {
          ProcessUsageRecord* array = nullptr;
          int32_t count = 0;
          if (module.GetProcessUsage(&array, &count) == 1) {
            if (count <= 0 || !WellFormed(array, count)) ++faults_;
            ::operator delete(array);  // as a host frees it
            ++arrays_;
          }
          int32_t usage[2] = {0, 0};
          if (module.GetCpuMemoryUsage(usage) != 1) ++faults_;
        }
      });
    }
  }
  ~Readers() { Join(); }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  void Join() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  long arrays() const { return arrays_.load(); }
  long faults() const { return faults_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> arrays_{0};
  std::atomic<long> faults_{0};
  std::vector<std::thread> threads_;
};

// A test suite that loads the module once, as a host does, and leaves no
// monitor behind any of its tests.
class ModuleHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    if (!LoadModule(&module, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());  // says what could not be loaded
      std::abort();
    }
  }
  static void TearDownTestSuite() { UnloadModule(); }
  void TearDown() override {
    module.Stop();
    module.Uninit();
  }

  static inline Module module;
};

}  // namespace tavrel::host
