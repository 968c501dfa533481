// Portable.
#include "tools/tavrel-top/sample.h"

#include <algorithm>

#include "tools/tavrel-top/format.h"

namespace tavrel::top {

Sample ReadSample(const ModuleApi& module, std::chrono::steady_clock::time_point at) {
  Sample sample;
  sample.at = at;
  // usage[1] stays as it was when the system cannot tell.
  constexpr int32_t kUnset = INT32_MIN;
  int32_t usage[2] = {0, kUnset};
  if (module.GetCpuMemoryUsage(usage) == 1) {
    sample.cpu = usage[0];
    if (usage[1] != kUnset) sample.memory = usage[1];
  }
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  if (module.GetProcessUsage(&array, &count) != 1 || array == nullptr) return sample;
  // Given back also when a want of memory ends the copy.
  struct Given {
    const ModuleApi& module;
    ProcessUsageRecord* array;
    ~Given() { module.FreeProcessUsage(array); }
  } given{module, array};
  sample.processes.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  for (int32_t i = 0; i < count; ++i) {
    char16_t path[TAVREL_IMAGE_PATH_LENGTH];
    std::copy(array[i].imagePath, array[i].imagePath + TAVREL_IMAGE_PATH_LENGTH, path);
    sample.processes.push_back({array[i].processId, array[i].cpuUsage,
                                Utf16ToUtf8(path, TAVREL_IMAGE_PATH_LENGTH),
                                array[i].lastCpuTime});
  }
  return sample;
}

}  // namespace tavrel::top
