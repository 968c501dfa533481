// Parsers of the Linux /proc texts the Linux backend reads. They take text
// and return values, touching no file, so that tests can feed them literal
// contents of /proc, including the awkward ones.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel::platform::procfs {

// The times of one processor line of /proc/stat, in clock ticks.
struct CpuLine {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
};

// True for the line of one processor ("cpu7 ..."); false for the summary line
// ("cpu ..."), every other line and malformed text. Fields the kernel did not
// report (old kernels have fewer) read as 0.
bool ParseCpuLine(std::string_view line, CpuLine* times);

// One processor's times in the units and sense of the Windows processor
// record: 100-ns units; idle = idle + iowait; kernel = system + irq + softirq
// + idle, since Windows counts idle time as kernel time; user = user + nice.
struct ProcessorTimes {
  uint64_t idle = 0, kernel = 0, user = 0;
};
ProcessorTimes ToProcessorTimes(const CpuLine& line, uint64_t ticksPerSecond);

// Clock ticks to 100-ns units, without overflow for any tick rate.
uint64_t TicksTo100ns(uint64_t ticks, uint64_t ticksPerSecond);

// Calls `each(index, times)` for every processor line of a whole /proc/stat
// text, in order; index counts the processor lines (offline processors have
// no line, so it is not the processor number). Returns how many there were.
template <typename Each>
int ForEachProcessorLine(std::string_view text, Each each);

// Physical memory from the text of /proc/meminfo, in bytes. Available memory
// is MemAvailable; kernels before 3.14 lack it, and then it is MemFree +
// Buffers + Cached. False when MemTotal is missing.
struct MemoryInfo {
  uint64_t totalBytes = 0, availableBytes = 0, swapTotalBytes = 0, swapFreeBytes = 0;
};
bool ParseMeminfo(std::string_view text, MemoryInfo* memory);

// ---- implementation of the template ----

template <typename Each>
int ForEachProcessorLine(std::string_view text, Each each) {
  int index = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    CpuLine times;
    if (ParseCpuLine(line, &times)) each(index++, times);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return index;
}

}  // namespace tavrel::platform::procfs
