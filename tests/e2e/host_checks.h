// Checks a host makes of what the module hands it. Portable.
#pragma once

#include <gtest/gtest.h>

#include <set>

#include "include/tavrel.h"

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

}  // namespace tavrel::host
