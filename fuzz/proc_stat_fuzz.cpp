// The parsers of whole /proc texts on any text: the processor lines and the
// boot time of /proc/stat, and /proc/meminfo. Beyond memory errors: the
// processor lines are counted from 0 in order, and each is what ParseCpuLine
// makes of it; a text without a well-formed btime line leaves the boot time
// as it was; clock ticks convert to 100-ns units exactly, at the usual rates
// and at odd ones (each line's irq and softirq fields serve as rates too).
//
// Input: a /proc/stat or /proc/meminfo text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "linux/procfs_linux.h"

namespace {

using namespace tavrel::platform::procfs;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

bool Same(const CpuLine& a, const CpuLine& b) {
  return a.number == b.number && a.user == b.user && a.nice == b.nice &&
         a.system == b.system && a.idle == b.idle &&
         a.iowait == b.iowait && a.irq == b.irq && a.softirq == b.softirq;
}

// ticks * 10^7 / rate, rounded down, when it fits in 64 bits.
void CheckConversion(uint64_t ticks, uint64_t rate) {
  if (rate == 0) {
    Check(TicksTo100ns(ticks, rate) == 0, "a rate of 0 gives 0");
    return;
  }
  const unsigned __int128 exact = static_cast<unsigned __int128>(ticks) * 10000000u / rate;
  if (exact >> 64 != 0) return;
  if (TicksTo100ns(ticks, rate) != static_cast<uint64_t>(exact)) {
    std::fprintf(stderr, "TicksTo100ns(%llu, %llu) = %llu, not %llu\n",
                 static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(rate),
                 static_cast<unsigned long long>(TicksTo100ns(ticks, rate)),
                 static_cast<unsigned long long>(exact));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The lines ForEachProcessorLine visits, next to a walk of its own.
  std::string_view rest = text;
  int expected = 0;
  int visited = ForEachProcessorLine(text, [&](int index, const CpuLine& times) {
    Check(index == expected, "processor lines out of order");
    // The next line ParseCpuLine accepts is this one.
    for (;;) {
      Check(!rest.empty(), "a processor line that is not in the text");
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      CpuLine own;
      if (ParseCpuLine(line, &own)) {
        Check(Same(own, times), "a processor line parsed differently");
        break;
      }
    }
    ++expected;
    for (const uint64_t rate : {uint64_t(100), uint64_t(1000), times.irq, times.softirq}) {
      for (const uint64_t ticks : {times.user, times.system, times.idle, times.iowait}) {
        CheckConversion(ticks, rate);
      }
    }
  });
  Check(visited == expected, "the count of processor lines");

  constexpr uint64_t kUnset = 0x5A5A5A5A5A5A5A5Aull;
  uint64_t bootTime = kUnset;
  if (!ParseBootTime(text, &bootTime)) Check(bootTime == kUnset, "a failed btime changed the value");

  MemoryInfo memory;
  if (ParseMeminfo(text, &memory)) {
    Check(text.find("MemTotal:") != std::string_view::npos, "memory without MemTotal");
  }
  return 0;
}
