// tavrel-top's counters of processor time per path, read by read: what each
// process adds, how few series there are, and which path has one.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tools/tavrel-top/path_counters.h"

namespace tavrel::top {
namespace {

using std::chrono::milliseconds;
constexpr double kSecond = 10'000'000;  // 100-ns units

struct Process {
  uint32_t pid;
  std::string path;
  double seconds;  // its time so far
};

struct Read {
  milliseconds at;
  std::vector<Process> processes;
};

using Values = std::map<std::string, double>;  // path -> seconds

// Feeds the reads one by one, checking after each what must always hold: at
// most `most` series and <other>; no counter below its value of the read
// before; and the counters that were there before grown, together, by all
// that the read's processes used (a process's growth; since the read before
// for one shown by another path whose time did not fall; else all of its
// time), the sum a scraper's rate() sees. The values after each.
std::vector<Values> Feed(size_t most, const std::vector<Read>& reads) {
  PathCounters counters(most);
  std::vector<Values> after;
  Sample previous;
  for (size_t k = 0; k < reads.size(); ++k) {
    Sample sample;
    sample.at = std::chrono::steady_clock::time_point(reads[k].at);
    for (const Process& process : reads[k].processes) {
      sample.processes.push_back(
          {process.pid, 0, process.path, static_cast<int64_t>(process.seconds * kSecond)});
    }
    const ReadGrowth growth = GrowthBetween(k == 0 ? nullptr : &previous, sample);
    counters.Add(sample, growth);
    double used = 0;
    for (size_t i = 0; i < sample.processes.size(); ++i) {
      const CpuTimeGrowth& process = growth.processes[i];
      const double now = static_cast<double>(sample.processes[i].cpuTime);
      used += process.Known() ? process.growth
              : process.status == CpuTimeGrowth::Status::kPathChanged && now >= process.earlier
                  ? now - process.earlier
                  : now;
    }
    Values values;
    for (const PathSeries& series : counters.Series()) {
      values[series.path] = static_cast<double>(series.cpuTime) / kSecond;
    }
    EXPECT_LE(values.size(), most + 1) << "read " << k;
    EXPECT_EQ(values.count(kOtherPaths), 1u) << "read " << k;
    if (k > 0) {
      double grown = 0;
      for (const auto& [path, value] : after.back()) {
        if (values.count(path) == 0) continue;  // its series ended
        EXPECT_GE(values[path], value) << path << " went down at read " << k;
        grown += values[path] - value;
      }
      EXPECT_NEAR(grown, used / kSecond, 1e-9) << "read " << k;
    }
    after.push_back(values);
    previous = sample;
  }
  return after;
}

struct CounterCase {
  const char* name;
  std::vector<Read> reads;
  Values last;  // the series after the last read
};

TEST(PathCounters, WhatEachProcessAddsToItsPath) {
  const CounterCase cases[] = {
      // A first read's time goes to <other>; each path's series begins at
      // its processes' time so far.
      {"two processes of one path",
       {{milliseconds(0), {{1, "/a", 10}, {2, "/a", 5}}},
        {milliseconds(1000), {{1, "/a", 12}, {2, "/a", 6}}}},
       {{"/a", 18}, {"<other>", 15}}},
      {"a process that ends keeps what it used",
       {{milliseconds(0), {{1, "/a", 10}, {2, "/b", 3}}},
        {milliseconds(1000), {{1, "/a", 11}, {2, "/b", 4}}},
        {milliseconds(2000), {{1, "/a", 11.5}}}},
       {{"/a", 11.5}, {"/b", 4}, {"<other>", 13}}},
      // The id is another process's: its time fell, or it shows another
      // path. The new process began since the read before: all of its time.
      {"a reused id whose time fell",
       {{milliseconds(0), {{5, "/a", 10}}}, {milliseconds(1000), {{5, "/a", 2}}}},
       {{"/a", 12}, {"<other>", 10}}},
      {"a reused id with another path",
       {{milliseconds(0), {{5, "/a", 10}}}, {milliseconds(1000), {{5, "/b", 2}}}},
       {{"/a", 10}, {"/b", 2}, {"<other>", 12}}},
      // The same process with its path looked up again (it runs another
      // program, or its path was found late): what it used before stays with
      // the path it had; the new one gets what it used since.
      {"a path looked up again",
       {{milliseconds(0), {{5, "(a)", 10}}}, {milliseconds(1000), {{5, "/usr/bin/a", 11}}}},
       {{"(a)", 10}, {"/usr/bin/a", 1}, {"<other>", 11}}},
      // First seen late: what its processes used so far, in <other> for the
      // read that found it, its own series from then on.
      {"a path first seen late",
       {{milliseconds(0), {{1, "/a", 10}}},
        {milliseconds(1000), {{1, "/a", 11}, {2, "/new", 4}}},
        {milliseconds(2000), {{1, "/a", 12}, {2, "/new", 6}, {3, "/new", 1}}}},
       {{"/a", 12}, {"/new", 7}, {"<other>", 14}}},
      {"a time the module had not read yet",
       {{milliseconds(0), {{3, "/c", 0}}}, {milliseconds(1000), {{3, "/c", 7}}}},
       {{"/c", 7}, {"<other>", 0}}},
      // A path the module cannot give, but a host might: never a second
      // series with <other>'s labels.
      {"a path that reads <other>",
       {{milliseconds(0), {{1, "<other>", 2}}}, {milliseconds(1000), {{1, "<other>", 3}}}},
       {{"<other>", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Feed(200, c.reads).back(), c.last);
  }
}

TEST(PathCounters, AtMostSoManyPathsTheBusiestFirstTheRestInOther) {
  // More paths than series at the first read: the ones with the most time.
  const std::vector<Values> after =
      Feed(2, {{milliseconds(0), {{1, "/a", 30}, {2, "/b", 20}, {3, "/c", 10}}},
               {milliseconds(1000), {{1, "/a", 30}, {2, "/b", 20}, {3, "/c", 11}}},
               {milliseconds(2000), {{1, "/a", 31}, {2, "/b", 20}, {4, "/d", 2}}}});
  EXPECT_EQ(after[0], (Values{{"/a", 30}, {"/b", 20}, {"<other>", 60}}));
  EXPECT_EQ(after[1], (Values{{"/a", 30}, {"/b", 20}, {"<other>", 61}}));
  EXPECT_EQ(after[2], (Values{{"/a", 31}, {"/b", 20}, {"<other>", 63}}));
}

// A read a second for `seconds` seconds: /idle did its work before the first
// read; /busy, from the second on, uses `busy` of a processor.
std::vector<Read> IdleThenBusy(int seconds, double busy) {
  std::vector<Read> reads = {{milliseconds(0), {{1, "/idle", 5}}}};
  for (int t = 1; t <= seconds; ++t) {
    reads.push_back({milliseconds(1000 * t), {{1, "/idle", 5}, {2, "/busy", busy * t}}});
  }
  return reads;
}

TEST(PathCounters, ABusierPathTakesTheSeriesOfOneThatUsedLittleLately) {
  // /idle has had its series for kLeastStay at the 60th read: /busy, far
  // busier lately, takes it then, not before, beginning at its time so far.
  const std::vector<Values> after = Feed(1, IdleThenBusy(62, 0.5));
  EXPECT_EQ(after[59], (Values{{"/idle", 5}, {"<other>", 5 + 0.5 * 59}}));
  EXPECT_EQ(after[60], (Values{{"/busy", 30}, {"<other>", 5 + 0.5 * 60}}));
  EXPECT_EQ(after[62], (Values{{"/busy", 31}, {"<other>", 5 + 0.5 * 60}}));

  // Not busier than twice the other, or not at least kLeastClaim lately: no
  // series changes hands.
  EXPECT_EQ(Feed(1, IdleThenBusy(120, 0.004)).back().count("/idle"), 1u);
  const std::vector<Read> even = {
      {milliseconds(0), {{1, "/a", 10}, {2, "/b", 10}}},
      {milliseconds(61000), {{1, "/a", 11}, {2, "/b", 11.9}}},
      {milliseconds(62000), {{1, "/a", 12}, {2, "/b", 13.8}}}};
  EXPECT_EQ(Feed(1, even).back().count("/a"), 1u);
}

}  // namespace
}  // namespace tavrel::top
