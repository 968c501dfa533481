// Processor time per executable path, as counters a metrics scraper takes
// rates of, over a bounded set of series. Portable and free of system calls.
//
// The first read that holds processes is where every counter starts: it
// adds nothing, and what its processes used before it (and a process's time
// it held no reading of yet, when one comes) is not counted. From then on
// each read adds what its processes used since the read before: a process
// whose growth is known adds its growth; one shown by another path whose
// time did not fall (its path looked up again: it runs another program, or
// its path was found late) adds what it used since; any other (new since the
// read before, or its id another process's: a time that fell) adds all of
// its time so far, since it began after that read. So a process that ends
// keeps what it used, and the counters together grow by what the processes
// used, no more.
//
// At most `most` paths have a series of their own; every other path's use
// goes to one series, kOtherPaths. A path gets a series when it is seen
// while there is room (at the first read, the paths with the most time
// first). When there is none, a path takes the series of the one that used
// least lately, once that has had its series for kLeastStay, if it used at
// least kLeastClaim and more than twice as much lately (each path's recent
// use: its growth, halved every kRecentHalfLife): series change hands
// seldom, and only for a path busier than the one that gives way.
//
// A read's use of a path goes to the path's series only when the path has
// it both before and after the read, and to kOtherPaths otherwise, so each
// read adds all of its use to series a scraper sees in both of its scrapes
// around the read: summed, a rate over the series is the processes' use
// whatever changes hands. A path's counter grows only while it has its
// series: a series begins at 0, or, for a path that had one before and
// gave it up, at the value it showed last (kept for the `most` paths that
// gave theirs up last), so that a series seen again never jumps. A path
// with no series of its own and no process running is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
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
    int64_t total = 0;     // 100-ns units counted while it had its series
    int64_t used = 0;      // what its processes used in this read
    int64_t held = 0;      // its processes' time so far, in this read
    double recent = 0;     // its growth, halved every kRecentHalfLife
    uint64_t percent = 0;  // its processes' usage in the last read, summed
    bool running = false;  // a process of it was in the last read
    bool own = false;      // has a series of its own
    bool ownBefore = false;  // had it before this read
    std::chrono::steady_clock::time_point ownSince;
  };

  // The path's state, made (with its kept counter, if any) when new.
  Path& PathOf(const std::string& path);
  // Keeps the counter of a path that is forgotten, the last `most_` only.
  void Keep(const std::string& path, int64_t total);
  void GiveSeries(std::chrono::steady_clock::time_point now, bool first);

  size_t most_;
  size_t owned_ = 0;
  bool started_ = false;         // the first read with processes has come
  std::map<std::string, Path> paths_;
  // The counters of forgotten paths that had a series, oldest first.
  std::list<std::pair<std::string, int64_t>> keptOrder_;
  std::map<std::string, std::list<std::pair<std::string, int64_t>>::iterator> kept_;
  // The ids of the first read whose time it held no reading of, sorted, for
  // as long as they still have none: their first reading is time used
  // before the counters started.
  std::vector<uint32_t> unread_;
  int64_t other_ = 0;            // the counter of every path without a series
  uint64_t otherPercent_ = 0;    // their usage in the last read
};

}  // namespace tavrel::top
