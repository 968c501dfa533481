// One read of the module's figures: the system CPU and memory load and every
// process's record. Portable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tavrel-top/module.h"

namespace tavrel::top {

struct ProcessRow {
  uint32_t pid = 0;
  uint32_t cpu = 0;  // as the module gives it: compared and shown unsigned
  std::string path;  // UTF-8; empty when the module found no path
  // The record's kernel plus user time, 100-ns units, as the module last
  // read it; 0 while it holds no reading.
  int64_t cpuTime = 0;
};

struct Sample {
  std::optional<int32_t> cpu;     // none: the module gave no figure
  std::optional<int32_t> memory;  // none: the system could not tell
  std::vector<ProcessRow> processes;  // every process, in the module's order
  // The processors that the CPU percentages are shares of; 0: not known.
  uint32_t processors = 0;
  // The steady clock's time of the read.
  std::chrono::steady_clock::time_point at;
  // The time of day of the read, for the record (JSON's "time").
  std::chrono::system_clock::time_point time;
};

// Reads both queries at `at` on the steady clock. The process array is
// copied and given back through FreeProcessUsage.
Sample ReadSample(const ModuleApi& module, std::chrono::steady_clock::time_point at);

}  // namespace tavrel::top
