// The parsers of whole /proc texts on any text: the processor records and
// the boot time of /proc/stat, and /proc/meminfo. Beyond memory errors: each
// processor's record is at its number, as ParseCpuLine reads the line, the
// text fed whole or a line at a time alike; a text without a well-formed
// btime line leaves the boot time as it was; clock ticks convert to 100-ns
// units exactly, at the usual rates and at odd ones (each line's irq and
// softirq fields serve as rates too).
//
// Input: a /proc/stat or /proc/meminfo text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz/check.h"
#include "linux/procfs_linux.h"

namespace {

using namespace tavrel::platform::procfs;

using tavrel::fuzz::Check;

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

  // The processor records, next to a walk of its own: each line the
  // processor lines lead with that ParseCpuLine accepts below the limit is
  // at its number (a later line of the same number in its place), every
  // other record all zeros, those beyond the room untouched; and the same
  // fed a line at a time.
  constexpr size_t kRoom = 16;
  constexpr int kGuard = 2;
  SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION whole[kRoom + kGuard];
  SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION lines[kRoom + kGuard];
  SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION expected[kRoom + kGuard];
  for (auto* records : {whole, lines, expected}) std::memset(records, 0xA5, sizeof whole);
  std::memset(expected, 0, kRoom * sizeof *expected);
  ProcessorRecords wholeLayout(100, whole, kRoom);
  ProcessorRecords lineLayout(100, lines, kRoom);
  const bool over = !wholeLayout.Feed(text);
  size_t count = 0;
  uint64_t online = 0;
  bool lineOver = false;
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view line = NextLine(&rest);
    lineOver = !lineLayout.Feed(line);
    if (line.substr(0, 3) != "cpu") {
      Check(lineOver, "a line past the processor lines taken");
      break;
    }
    Check(!lineOver, "a processor line refused");
    CpuLine times;
    if (!ParseCpuLine(line, &times) || times.number >= kProcessorLimit) continue;
    if (times.number >= count) count = times.number + 1;
    if (times.number < 64) online |= uint64_t(1) << times.number;
    for (const uint64_t rate : {uint64_t(100), uint64_t(1000), times.irq, times.softirq}) {
      for (const uint64_t ticks : {times.user, times.system, times.idle, times.iowait}) {
        CheckConversion(ticks, rate);
      }
    }
    if (times.number >= kRoom) continue;
    const ProcessorTimes converted = ToProcessorTimes(times, 100);
    auto& record = expected[times.number];
    record.IdleTime.QuadPart = static_cast<LONGLONG>(converted.idle);
    record.KernelTime.QuadPart = static_cast<LONGLONG>(converted.kernel);
    record.UserTime.QuadPart = static_cast<LONGLONG>(converted.user);
  }
  // (An empty text is one empty line to Feed, and no line to the walk.)
  if (!text.empty()) Check(over == lineOver, "the end of the processor lines");
  for (const ProcessorRecords* layout : {&wholeLayout, &lineLayout}) {
    Check(layout->count() == count, "the count of the records");
    Check(layout->online() == online, "the online processors");
    Check(layout->fits() == (count <= kRoom), "the room");
  }
  Check(std::memcmp(whole, expected, sizeof whole) == 0, "the records of the whole text");
  Check(std::memcmp(lines, expected, sizeof lines) == 0, "the records fed a line at a time");

  constexpr uint64_t kUnset = 0x5A5A5A5A5A5A5A5Aull;
  uint64_t bootTime = kUnset;
  if (!ParseBootTime(text, &bootTime)) Check(bootTime == kUnset, "a failed btime changed the value");

  MemoryInfo memory;
  if (ParseMeminfo(text, &memory)) {
    Check(text.find("MemTotal:") != std::string_view::npos, "memory without MemTotal");
  }
  return 0;
}
