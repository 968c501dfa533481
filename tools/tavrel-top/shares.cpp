// Portable.
#include "tools/tavrel-top/shares.h"

#include <algorithm>
#include <tuple>

#include "tools/tavrel-top/format.h"

namespace tavrel::top {
namespace {

// Rows by CPU fall into three groups, in this order: a new process is most
// often a short one, so those not known yet come last.
enum Group { kUsedTime, kIdle, kNotKnown };

}  // namespace

std::vector<RankedRow> RankRows(const Reading& reading, const RowChoice& choice) {
  const std::vector<ProcessRow>& processes = reading.sample.processes;
  const uint32_t processors =
      choice.unit == ShareUnit::kMachine ? reading.sample.processors : 1;
  struct Ranked {
    RankedRow shown;
    Group group;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(processes.size());
  for (size_t i = 0; i < processes.size(); ++i) {
    if (!PathHolds(processes[i].path, choice.filter)) continue;
    const CpuTimeGrowth growth =
        i < reading.growth.processes.size() ? reading.growth.processes[i] : CpuTimeGrowth{};
    const std::optional<int64_t> share =
        ShareTenths(growth, reading.Covered(), processors);
    const Group group = !share ? kNotKnown : growth.growth > 0 ? kUsedTime : kIdle;
    if (choice.idleHidden && group == kIdle) continue;
    ranked.push_back({{&processes[i], share}, group});
  }
  const auto byCpu = [](const Ranked& a, const Ranked& b) {
    return std::make_tuple(a.group, -a.shown.share.value_or(0), a.shown.row->pid) <
           std::make_tuple(b.group, -b.shown.share.value_or(0), b.shown.row->pid);
  };
  const auto byPid = [](const Ranked& a, const Ranked& b) {
    return a.shown.row->pid < b.shown.row->pid;
  };
  if (choice.order == Order::kCpu) {
    std::sort(ranked.begin(), ranked.end(), byCpu);
  } else {
    std::sort(ranked.begin(), ranked.end(), byPid);
  }
  std::vector<RankedRow> rows;
  rows.reserve(ranked.size());
  for (const Ranked& entry : ranked) rows.push_back(entry.shown);
  return rows;
}

std::string ShareText(std::optional<int64_t> tenths) {
  if (!tenths) return "-";
  const int64_t value = *tenths;
  return std::to_string(value / 10) + "." + std::to_string(value % 10);
}

bool PathHolds(std::string_view path, std::string_view filter) {
  return filter.empty() ||
         std::search(path.begin(), path.end(), filter.begin(), filter.end(),
                     [](char a, char b) { return AsciiLower(a) == AsciiLower(b); }) != path.end();
}

}  // namespace tavrel::top
