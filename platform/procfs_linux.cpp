#include "platform/procfs_linux.h"

#include <charconv>

namespace tavrel::platform::procfs {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

void SkipSpaces(std::string_view* text) {
  while (!text->empty() && IsSpace(text->front())) text->remove_prefix(1);
}

// Reads one unsigned decimal number after optional blanks.
bool NextNumber(std::string_view* text, uint64_t* value) {
  SkipSpaces(text);
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, error] = std::from_chars(first, last, *value);
  if (error != std::errc() || end == first) return false;
  text->remove_prefix(static_cast<size_t>(end - first));
  return true;
}

}  // namespace

bool ParseCpuLine(std::string_view line, CpuLine* times) {
  if (line.substr(0, 3) != "cpu" || line.size() < 4) return false;
  line.remove_prefix(3);
  // "cpu " is the summary of all processors; "cpuN" is processor N.
  uint64_t number = 0;
  const char* first = line.data();
  auto [end, error] = std::from_chars(first, first + line.size(), number);
  if (error != std::errc() || end == first) return false;
  line.remove_prefix(static_cast<size_t>(end - first));
  if (line.empty() || !IsSpace(line.front())) return false;

  uint64_t* fields[] = {&times->user, &times->nice,    &times->system, &times->idle,
                        &times->iowait, &times->irq, &times->softirq};
  *times = CpuLine();
  int parsed = 0;
  for (uint64_t* field : fields) {
    if (!NextNumber(&line, field)) break;
    ++parsed;
  }
  // user, nice, system and idle are in every kernel's format.
  return parsed >= 4;
}

uint64_t TicksTo100ns(uint64_t ticks, uint64_t ticksPerSecond) {
  constexpr uint64_t kUnitsPerSecond = 10000000;
  if (ticksPerSecond == 0) return 0;
  return (ticks / ticksPerSecond) * kUnitsPerSecond +
         (ticks % ticksPerSecond) * kUnitsPerSecond / ticksPerSecond;
}

ProcessorTimes ToProcessorTimes(const CpuLine& line, uint64_t ticksPerSecond) {
  ProcessorTimes times;
  times.idle = TicksTo100ns(line.idle + line.iowait, ticksPerSecond);
  times.kernel = TicksTo100ns(line.system + line.irq + line.softirq, ticksPerSecond) + times.idle;
  times.user = TicksTo100ns(line.user + line.nice, ticksPerSecond);
  return times;
}

bool ParseMeminfo(std::string_view text, MemoryInfo* memory) {
  struct Field {
    std::string_view name;
    uint64_t value;
    bool seen;
  };
  Field fields[] = {{"MemTotal:", 0, false}, {"MemAvailable:", 0, false},
                    {"MemFree:", 0, false},  {"Buffers:", 0, false},
                    {"Cached:", 0, false},   {"SwapTotal:", 0, false},
                    {"SwapFree:", 0, false}};
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    for (Field& field : fields) {
      if (line.substr(0, field.name.size()) != field.name) continue;
      line.remove_prefix(field.name.size());
      uint64_t kibibytes = 0;
      if (NextNumber(&line, &kibibytes)) {
        field.value = kibibytes * 1024;
        field.seen = true;
      }
      break;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const auto& [total, available, free, buffers, cached, swapTotal, swapFree] = fields;
  if (!total.seen) return false;
  memory->totalBytes = total.value;
  memory->availableBytes =
      available.seen ? available.value : free.value + buffers.value + cached.value;
  memory->swapTotalBytes = swapTotal.value;
  memory->swapFreeBytes = swapFree.value;
  return true;
}

}  // namespace tavrel::platform::procfs
