// Processor time per executable path, as counters a metrics scraper takes
// rates of, over a bounded set of series. Portable and free of system calls.
//
// Each read adds to a path what its processes used since the read before:
// a process whose growth is known adds its growth; one shown by another path
// whose time did not fall (its path looked up again: it runs another
// program, or its path was found late) adds what it used since, to its new
// path; any other (new since that read, or its id another process's: a time
// that fell) adds all of its time so far, since it began after the read
// before, or tavrel-top has just started. So a process that ends keeps what
// it used, and no counter goes down.
//
// At most `most` paths have a series of their own; every other path's
// growth goes to one series, kOtherPaths. A path gets a series when it is
// first seen while there is room (at the first read, the paths with the
// most time first) and begins it at what its processes have used so far.
// When there is none, a path takes the series of the one that used least
// lately, once that has had its series for kLeastStay, if it used at least
// kLeastClaim and more than twice as much lately (each path's recent use: its
// growth, halved every kRecentHalfLife): series change hands seldom, and
// only for a path busier than the one that gives way. A read's growth goes
// where its path's series was at the read's start, so a rate over the
// counters, summed, is the processes' use whatever changes hands. A path
// with no series of its own and no process running is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/tavrel-top/cpu_time.h"
#include "tools/tavrel-top/metrics.h"
#include "tools/tavrel-top/sample.h"

namespace tavrel::top {

constexpr std::chrono::seconds kRecentHalfLife{60};
constexpr std::chrono::seconds kLeastStay{60};
constexpr int64_t kLeastClaim = 10'000'000;  // 1 s of processor time, recently
constexpr size_t kMostHandoversPerRead = 8;

class PathCounters {
 public:
  explicit PathCounters(size_t most) : most_(most) {}

  // Adds a read: growth is GrowthBetween(the read before it, read).
  void Add(const Sample& read, const ReadGrowth& growth);

  // Every path with a series of its own, sorted by path, and kOtherPaths,
  // each with its counter and its processes' usage in the last read.
  std::vector<PathSeries> Series() const;

 private:
  struct Path {
    int64_t total = 0;     // 100-ns units used by its processes, as far as seen
    double recent = 0;     // its growth, halved every kRecentHalfLife
    uint64_t percent = 0;  // its processes' usage in the last read, summed
    bool running = false;  // a process of it was in the last read
    bool own = false;      // has a series of its own
    std::chrono::steady_clock::time_point ownSince;
  };

  void GiveSeries(std::chrono::steady_clock::time_point now);

  size_t most_;
  size_t owned_ = 0;
  std::map<std::string, Path> paths_;
  int64_t other_ = 0;            // the counter of every path without a series
  uint64_t otherPercent_ = 0;    // their usage in the last read
};

}  // namespace tavrel::top
