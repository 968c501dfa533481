// Portable.
#include "tools/tavrel-top/path_counters.h"

#include <algorithm>
#include <cmath>

namespace tavrel::top {
namespace {

int64_t TimeOf(const ProcessRow& row) { return std::max<int64_t>(row.cpuTime, 0); }

// What a process of a read after the first used since the read before: its
// growth; for one shown by another path whose time did not fall, most likely
// the same process with its path looked up again (another program, or a
// path found late), what it used since; for any other, all of its time so
// far.
int64_t Used(const ProcessRow& row, const CpuTimeGrowth& process) {
  const int64_t now = TimeOf(row);
  if (process.Known()) return process.growth;
  if (process.status == CpuTimeGrowth::Status::kPathChanged && now >= process.earlier) {
    return now - process.earlier;
  }
  return now;
}

bool Holds(const std::vector<uint32_t>& sorted, uint32_t pid) {
  return std::binary_search(sorted.begin(), sorted.end(), pid);
}

}  // namespace

PathCounters::Path& PathCounters::PathOf(const std::string& path) {
  const auto [at, made] = paths_.try_emplace(path);
  if (made) {
    const auto found = kept_.find(path);
    if (found != kept_.end()) {
      at->second.total = found->second->second;
      keptOrder_.erase(found->second);
      kept_.erase(found);
    }
  }
  return at->second;
}

void PathCounters::Keep(const std::string& path, int64_t total) {
  if (total == 0 || most_ == 0) return;  // it would begin at 0 anyway
  if (kept_.size() >= most_) {
    kept_.erase(keptOrder_.front().first);
    keptOrder_.pop_front();
  }
  keptOrder_.emplace_back(path, total);
  kept_.emplace(path, std::prev(keptOrder_.end()));
}

void PathCounters::Add(const Sample& read, const ReadGrowth& growth) {
  // Each path's recent use fades with the time since the read before.
  const double seconds = std::chrono::duration<double>(growth.interval).count();
  const double fading = std::exp2(-seconds / static_cast<double>(kRecentHalfLife.count()));
  for (auto& [path, state] : paths_) {
    state.recent *= fading;
    state.running = false;
    state.percent = 0;
    state.used = state.held = 0;
    state.ownBefore = state.own;
  }
  // Until the module has its process table, nothing starts.
  const bool first = !started_ && !read.processes.empty();
  started_ = started_ || first;
  uint64_t strayPercent = 0;
  int64_t strayUsed = 0;
  std::vector<uint32_t> unread;

  for (size_t i = 0; i < read.processes.size(); ++i) {
    const ProcessRow& row = read.processes[i];
    const CpuTimeGrowth& process = growth.processes[i];
    // A process of the first read whose time it had not read yet: still not
    // read, or its first reading, time used before the start.
    const bool unreadBefore =
        !first && process.status != CpuTimeGrowth::Status::kFirstRead && Holds(unread_, row.pid);
    if ((first || unreadBefore) && TimeOf(row) == 0) unread.push_back(row.pid);
    const int64_t used = first || unreadBefore ? 0 : Used(row, process);
    if (row.path == kOtherPaths) {  // no path the module gives; never a series of its own
      strayUsed += used;
      strayPercent += row.cpu;
      continue;
    }
    Path& state = PathOf(row.path);
    state.used += used;
    state.held += TimeOf(row);
    state.recent += static_cast<double>(used);
    state.percent += row.cpu;
    state.running = true;
  }
  std::sort(unread.begin(), unread.end());
  unread_ = std::move(unread);

  GiveSeries(read.at, first);
  // The time to the path's series if it had it before the read and has it
  // now, else to <other>; the usage of the last read, unlike the time, goes
  // where the path's series is now.
  other_ += strayUsed;
  otherPercent_ = strayPercent;
  for (auto& [path, state] : paths_) {
    (state.own && state.ownBefore ? state.total : other_) += state.used;
    if (!state.own) otherPercent_ += state.percent;
  }
  for (auto at = paths_.begin(); at != paths_.end();) {
    if (at->second.own || at->second.running) {
      ++at;
      continue;
    }
    Keep(at->first, at->second.total);
    at = paths_.erase(at);
  }
}

void PathCounters::GiveSeries(std::chrono::steady_clock::time_point now, bool first) {
  // Those without a series, busiest first (at the first read, which has no
  // growth, by their processes' time so far).
  std::vector<std::pair<const std::string*, Path*>> waiting;
  for (auto& [path, state] : paths_) {
    if (!state.own && state.running) waiting.emplace_back(&path, &state);
  }
  std::sort(waiting.begin(), waiting.end(), [first](const auto& a, const auto& b) {
    const double x = first ? static_cast<double>(a.second->held) : a.second->recent;
    const double y = first ? static_cast<double>(b.second->held) : b.second->recent;
    return x != y ? x > y : *a.first < *b.first;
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
