// Portable.
#include "tools/tavrel-top/cpu_time.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavrel::top {
namespace {

using Status = CpuTimeGrowth::Status;

// A record's time; one below 0 is none, so that no difference overflows.
int64_t TimeOf(const ProcessRow& row) { return row.cpuTime > 0 ? row.cpuTime : 0; }

CpuTimeGrowth Compare(const ProcessRow& earlier, const ProcessRow& later) {
  const int64_t before = TimeOf(earlier);
  const int64_t after = TimeOf(later);
  if (later.path != earlier.path) return {Status::kPathChanged, 0, before};
  if (after < before) return {Status::kTimeFell, 0, before};
  if (before == 0 && after != 0) return {Status::kNoTime, 0, before};
  return {Status::kKnown, after - before, before};
}

}  // namespace

ReadGrowth GrowthBetween(const Sample* earlier, const Sample& later) {
  ReadGrowth read;
  read.processes.resize(later.processes.size());
  if (earlier == nullptr) return read;
  read.interval = later.at - earlier->at;

  // The earlier read's rows by id.
  std::vector<std::pair<uint32_t, size_t>> index(earlier->processes.size());
  for (size_t i = 0; i < index.size(); ++i) index[i] = {earlier->processes[i].pid, i};
  std::sort(index.begin(), index.end());

  bool changed = later.processes.size() != earlier->processes.size();
  for (size_t i = 0; i < later.processes.size(); ++i) {
    const ProcessRow& row = later.processes[i];
    const auto found = std::lower_bound(index.begin(), index.end(),
                                        std::make_pair(row.pid, size_t{0}));
    if (found == index.end() || found->first != row.pid) {
      changed = true;  // read.processes[i] stays kFirstRead
      continue;
    }
    const ProcessRow& before = earlier->processes[found->second];
    read.processes[i] = Compare(before, row);
    changed = changed || before.cpuTime != row.cpuTime || before.path != row.path;
  }
  read.changed = changed;
  return read;
}

std::optional<int64_t> ShareTenths(const CpuTimeGrowth& growth,
                                   std::chrono::steady_clock::duration interval,
                                   uint32_t processors) {
  using Units = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;  // 100 ns
  const int64_t units = std::chrono::duration_cast<Units>(interval).count();
  if (!growth.Known() || units <= 0 || processors == 0) return std::nullopt;
  // In floating point: 100-ns units times processors overflow 64 bits for
  // an interval of days (a program suspended) on many processors, and a
  // tenth of a percent needs far fewer digits than a double keeps. A
  // process cannot use more than the processors' time; only a figure far
  // beyond it (a reused id whose new time happens to be higher) is cut to
  // what the result can hold.
  const long double tenths = 1000.0L * static_cast<long double>(growth.growth) /
                             (static_cast<long double>(units) * processors);
  constexpr long double kMost = 1e18L;
  return std::llroundl(std::min(tenths, kMost));
}

}  // namespace tavrel::top
