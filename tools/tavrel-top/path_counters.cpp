// Portable.
#include "tools/tavrel-top/path_counters.h"

#include <algorithm>
#include <cmath>

namespace tavrel::top {
namespace {

// What a process of a read used since the read before: its growth; for one
// shown by another path whose time did not fall, most likely the same
// process with its path looked up again (another program, or a path found
// late), what it used since; for any other, all of its time so far.
int64_t Used(const ProcessRow& row, const CpuTimeGrowth& process) {
  const int64_t now = std::max<int64_t>(row.cpuTime, 0);
  if (process.Known()) return process.growth;
  if (process.status == CpuTimeGrowth::Status::kPathChanged && now >= process.earlier) {
    return now - process.earlier;
  }
  return now;
}

}  // namespace

void PathCounters::Add(const Sample& read, const ReadGrowth& growth) {
  // Each path's recent use fades with the time since the read before.
  const double seconds = std::chrono::duration<double>(growth.interval).count();
  const double fading = std::exp2(-seconds / static_cast<double>(kRecentHalfLife.count()));
  for (auto& [path, state] : paths_) {
    state.recent *= fading;
    state.running = false;
    state.percent = 0;
  }
  uint64_t strayPercent = 0;

  for (size_t i = 0; i < read.processes.size(); ++i) {
    const ProcessRow& row = read.processes[i];
    const CpuTimeGrowth& process = growth.processes[i];
    const int64_t used = Used(row, process);
    if (row.path == kOtherPaths) {  // no path the module gives; never a series of its own
      other_ += used;
      strayPercent += row.cpu;
      continue;
    }
    Path& state = paths_[row.path];
    state.total += used;
    state.recent += static_cast<double>(used);
    state.percent += row.cpu;
    state.running = true;
    // To where the path's series was as the read began: a path new now has
    // none. A rate over a series leaves out the first value, which for a
    // series begun now holds what <other> has counted.
    if (!state.own) other_ += used;
  }

  GiveSeries(read.at);
  // The usage of the last read, unlike the time, goes where the path's
  // series is now.
  otherPercent_ = strayPercent;
  for (const auto& [path, state] : paths_) {
    if (!state.own) otherPercent_ += state.percent;
  }
  for (auto at = paths_.begin(); at != paths_.end();) {
    at = !at->second.own && !at->second.running ? paths_.erase(at) : std::next(at);
  }
}

void PathCounters::GiveSeries(std::chrono::steady_clock::time_point now) {
  // Those without a series, busiest first (by their use so far at the first
  // read, when that is all their recent use).
  std::vector<std::pair<const std::string*, Path*>> waiting;
  for (auto& [path, state] : paths_) {
    if (!state.own && state.running) waiting.emplace_back(&path, &state);
  }
  std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
    return a.second->recent != b.second->recent ? a.second->recent > b.second->recent
                                                : *a.first < *b.first;
  });
  size_t next = 0;
  for (; next < waiting.size() && owned_ < most_; ++next, ++owned_) {
    waiting[next].second->own = true;
    waiting[next].second->ownSince = now;
  }

  // A full table: the busiest waiting takes the series of the one that used
  // least lately, when that has had it long enough and it is far busier.
  for (size_t handovers = 0; next < waiting.size() && handovers < kMostHandoversPerRead;
       ++next, ++handovers) {
    Path& claimant = *waiting[next].second;
    Path* yielding = nullptr;
    for (auto& [path, state] : paths_) {
      if (state.own && now - state.ownSince >= kLeastStay &&
          (yielding == nullptr || state.recent < yielding->recent)) {
        yielding = &state;
      }
    }
    if (yielding == nullptr || claimant.recent < static_cast<double>(kLeastClaim) ||
        claimant.recent <= 2 * yielding->recent) {
      break;
    }
    yielding->own = false;
    claimant.own = true;
    claimant.ownSince = now;
  }
}

std::vector<PathSeries> PathCounters::Series() const {
  std::vector<PathSeries> series;
  series.reserve(owned_ + 1);
  for (const auto& [path, state] : paths_) {
    if (state.own) series.push_back({path, static_cast<uint64_t>(state.total), state.percent});
  }
  series.push_back({kOtherPaths, static_cast<uint64_t>(other_), otherPercent_});
  // kOtherPaths ('<') sorts among the paths by its text, as the rest do.
  std::sort(series.begin(), series.end(),
            [](const PathSeries& a, const PathSeries& b) { return a.path < b.path; });
  return series;
}

}  // namespace tavrel::top
