// Checks a host makes of what the module hands it. Portable.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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
