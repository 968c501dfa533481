// tavrel-top's counters of processor time per path, read by read: what each
// process adds, how few series there are, and which path has one.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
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
// before; the counters there in both reads grown, together, by all that the
// read's processes used, the sum a scraper's rate() sees (nothing at the
// first read with processes, nor a first reading of a time it had none of;
// then a process's growth; since the read before for one shown by another
// path whose time did not fall; else all of its time); and a series that
// appears beginning at 0 or at the value it showed last. The values after
// each.
std::vector<Values> Feed(size_t most, const std::vector<Read>& reads) {
  PathCounters counters(most);
  std::vector<Values> after;
  Values shownLast;  // each series' value when last seen
  Sample previous;
  bool started = false;
  std::set<uint32_t> unread;  // of the first read with processes, with no time yet
  for (size_t k = 0; k < reads.size(); ++k) {
    Sample sample;
    sample.at = std::chrono::steady_clock::time_point(reads[k].at);
    for (const Process& process : reads[k].processes) {
      sample.processes.push_back(
          {process.pid, 0, process.path, static_cast<int64_t>(process.seconds * kSecond)});
    }
    const ReadGrowth growth = GrowthBetween(k == 0 ? nullptr : &previous, sample);
    counters.Add(sample, growth);
    const bool first = !started && !sample.processes.empty();
    started = started || first;
    double used = 0;
    std::set<uint32_t> stillUnread;
    for (size_t i = 0; i < sample.processes.size(); ++i) {
      const CpuTimeGrowth& process = growth.processes[i];
      const ProcessRow& row = sample.processes[i];
      const double now = static_cast<double>(row.cpuTime);
      const bool wasUnread =
          process.status != CpuTimeGrowth::Status::kFirstRead && unread.count(row.pid) != 0;
      if ((first || wasUnread) && row.cpuTime == 0) stillUnread.insert(row.pid);
      if (first || wasUnread) continue;
      used += process.Known() ? process.growth
              : process.status == CpuTimeGrowth::Status::kPathChanged && now >= process.earlier
                  ? now - process.earlier
                  : now;
    }
    unread = stillUnread;
    Values values;
    for (const PathSeries& series : counters.Series()) {
      values[series.path] = static_cast<double>(series.cpuTime) / kSecond;
    }
    EXPECT_LE(values.size(), most + 1) << "read " << k;
    EXPECT_EQ(values.count(kOtherPaths), 1u) << "read " << k;
    const Values before = k > 0 ? after.back() : Values{};
    double grown = 0;
    for (const auto& [path, value] : values) {
      const auto was = before.find(path);
      if (was != before.end()) {
        EXPECT_GE(value, was->second) << path << " went down at read " << k;
        grown += value - was->second;
      } else {
        const auto last = shownLast.find(path);
        EXPECT_TRUE(value == 0 || (last != shownLast.end() && value == last->second))
            << path << " appears at " << value << " at read " << k;
      }
      shownLast[path] = value;
    }
    EXPECT_NEAR(grown, used / kSecond, 1e-9) << "read " << k;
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
      // The first read with processes starts every series at 0: what they
      // used before it is not counted.
      {"two processes of one path",
       {{milliseconds(0), {{1, "/a", 10}, {2, "/a", 5}}},
        {milliseconds(1000), {{1, "/a", 12}, {2, "/a", 6}}}},
       {{"/a", 3}, {"<other>", 0}}},
      {"the first read before the module's table",
       {{milliseconds(0), {}},
        {milliseconds(1000), {{1, "/a", 10}, {2, "/b", 5}}},
        {milliseconds(2000), {{1, "/a", 11}, {2, "/b", 5}}}},
       {{"/a", 1}, {"/b", 0}, {"<other>", 0}}},
      {"a process that ends keeps what it used",
       {{milliseconds(0), {{1, "/a", 10}, {2, "/b", 3}}},
        {milliseconds(1000), {{1, "/a", 11}, {2, "/b", 4}}},
        {milliseconds(2000), {{1, "/a", 11.5}}}},
       {{"/a", 1.5}, {"/b", 1}, {"<other>", 0}}},
      // The id is another process's: its time fell, or it shows another
      // path. The new process began since the read before: all of its time.
      {"a reused id whose time fell",
       {{milliseconds(0), {{5, "/a", 10}}}, {milliseconds(1000), {{5, "/a", 2}}}},
       {{"/a", 2}, {"<other>", 0}}},
      // A path new since the read before: its time in <other>, its own
      // series from 0 on.
      {"a reused id with another path",
       {{milliseconds(0), {{5, "/a", 10}}},
        {milliseconds(1000), {{5, "/b", 2}}},
        {milliseconds(2000), {{5, "/b", 3}}}},
       {{"/a", 0}, {"/b", 1}, {"<other>", 2}}},
      // The same process with its path looked up again (it runs another
      // program, or its path was found late): the new path gets what it
      // used since.
      {"a path looked up again",
       {{milliseconds(0), {{5, "(a)", 10}}},
        {milliseconds(1000), {{5, "/usr/bin/a", 11}}},
        {milliseconds(2000), {{5, "/usr/bin/a", 13}}}},
       {{"(a)", 0}, {"/usr/bin/a", 2}, {"<other>", 1}}},
      {"a path first seen late",
       {{milliseconds(0), {{1, "/a", 10}}},
        {milliseconds(1000), {{1, "/a", 11}, {2, "/new", 4}}},
        {milliseconds(2000), {{1, "/a", 12}, {2, "/new", 6}, {3, "/new", 1}}}},
       {{"/a", 2}, {"/new", 3}, {"<other>", 4}}},
      // A time the module had not read yet: of a process of the first read,
      // used before the start; of one that came since, all its own.
      {"a time the module had not read yet",
       {{milliseconds(0), {{3, "/c", 0}}},
        {milliseconds(1000), {{3, "/c", 0}, {4, "/d", 0}}},
        {milliseconds(2000), {{3, "/c", 7}, {4, "/d", 5}}},
        {milliseconds(3000), {{3, "/c", 8}, {4, "/d", 5}}}},
       {{"/c", 1}, {"/d", 5}, {"<other>", 0}}},
      // A path the module cannot give, but a host might: never a second
      // series with <other>'s labels.
      {"a path that reads <other>",
       {{milliseconds(0), {{1, "<other>", 2}}}, {milliseconds(1000), {{1, "<other>", 3}}}},
       {{"<other>", 1}}},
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
  EXPECT_EQ(after[0], (Values{{"/a", 0}, {"/b", 0}, {"<other>", 0}}));
  EXPECT_EQ(after[1], (Values{{"/a", 0}, {"/b", 0}, {"<other>", 1}}));
  EXPECT_EQ(after[2], (Values{{"/a", 1}, {"/b", 0}, {"<other>", 3}}));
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
  // busier lately, takes it then, not before, and begins it at 0.
  const std::vector<Values> after = Feed(1, IdleThenBusy(62, 0.5));
  EXPECT_EQ(after[59], (Values{{"/idle", 0}, {"<other>", 0.5 * 59}}));
  EXPECT_EQ(after[60], (Values{{"/busy", 0}, {"<other>", 0.5 * 60}}));
  EXPECT_EQ(after[62], (Values{{"/busy", 1}, {"<other>", 0.5 * 60}}));

  // Not busier than twice the other, or not at least kLeastClaim lately: no
  // series changes hands.
  EXPECT_EQ(Feed(1, IdleThenBusy(120, 0.004)).back().count("/idle"), 1u);
  const std::vector<Read> even = {
      {milliseconds(0), {{1, "/a", 10}, {2, "/b", 10}}},
      {milliseconds(61000), {{1, "/a", 11}, {2, "/b", 11.9}}},
      {milliseconds(62000), {{1, "/a", 12}, {2, "/b", 13.8}}}};
  EXPECT_EQ(Feed(1, even).back().count("/a"), 1u);
}

struct ComingBackCase {
  const char* name;
  std::vector<Read> reads;
  std::vector<Values> after;  // the series after each read
};

TEST(PathCounters, ASeriesThatGaveWayComesBackWhereItWasOrAtZero) {
  // One series: /a has it, gives it to the busier /b after a minute, and
  // takes it back a minute later. While /b has it, /a's use goes to <other>.
  using std::chrono::seconds;
  const ComingBackCase cases[] = {
      {"its process running meanwhile: it resumes at its value",
       {{seconds(0), {{1, "/a", 10}}},
        {seconds(1), {{1, "/a", 13}}},
        {seconds(61), {{1, "/a", 13.5}, {2, "/b", 5}}},
        {seconds(62), {{1, "/a", 14}, {2, "/b", 6}}},
        {seconds(122), {{1, "/a", 24}, {2, "/b", 6}}},
        {seconds(123), {{1, "/a", 25}, {2, "/b", 6}}}},
       {{{"/a", 0}, {"<other>", 0}},
        {{"/a", 3}, {"<other>", 0}},
        {{"/b", 0}, {"<other>", 5.5}},
        {{"/b", 1}, {"<other>", 6}},
        {{"/a", 3}, {"<other>", 16}},
        {{"/a", 4}, {"<other>", 16}}}},
      {"forgotten meanwhile, its value kept: it resumes at it",
       {{seconds(0), {{1, "/a", 10}}},
        {seconds(1), {{1, "/a", 13}}},
        {seconds(61), {{1, "/a", 13}, {2, "/b", 5}}},
        {seconds(62), {{2, "/b", 6}}},
        {seconds(122), {{2, "/b", 6}, {3, "/a", 9}}},
        {seconds(123), {{2, "/b", 6}, {3, "/a", 10}}}},
       {{{"/a", 0}, {"<other>", 0}},
        {{"/a", 3}, {"<other>", 0}},
        {{"/b", 0}, {"<other>", 5}},
        {{"/b", 1}, {"<other>", 5}},
        {{"/a", 3}, {"<other>", 14}},
        {{"/a", 4}, {"<other>", 14}}}},
      // With one series one value is kept: /b's, forgotten after /a's,
      // pushes it out, and /a begins again at 0.
      {"forgotten and its value no longer kept: it begins at 0",
       {{seconds(0), {{1, "/a", 10}}},
        {seconds(1), {{1, "/a", 13}}},
        {seconds(61), {{2, "/b", 5}}},
        {seconds(62), {{2, "/b", 6}}},
        {seconds(122), {{3, "/c", 7}}},
        {seconds(123), {{3, "/c", 8}}},
        {seconds(183), {{4, "/a", 9}}},
        {seconds(184), {{4, "/a", 10}}}},
       {{{"/a", 0}, {"<other>", 0}},
        {{"/a", 3}, {"<other>", 0}},
        {{"/b", 0}, {"<other>", 5}},
        {{"/b", 1}, {"<other>", 5}},
        {{"/c", 0}, {"<other>", 12}},
        {{"/c", 1}, {"<other>", 12}},
        {{"/a", 0}, {"<other>", 21}},
        {{"/a", 1}, {"<other>", 21}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Feed(1, c.reads), c.after);
  }
}

}  // namespace
}  // namespace tavrel::top
