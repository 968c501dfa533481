// The growth of each process's CPU time between two reads of the table, and
// the shares made from it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/tavrel-top/cpu_time.h"

namespace tavrel::top {
namespace {

using std::chrono::milliseconds;
using Status = CpuTimeGrowth::Status;

constexpr int64_t kSecond = 10'000'000;  // in 100-ns units

Sample Read(milliseconds at, std::vector<ProcessRow> processes) {
  Sample sample;
  sample.at = std::chrono::steady_clock::time_point(at);
  sample.processes = std::move(processes);
  return sample;
}

struct ShareCase {
  const char* what;
  std::optional<ProcessRow> earlier;  // the process in the earlier read; none: not in it
  ProcessRow later;
  milliseconds interval;
  Status status;
  std::optional<int64_t> ofOne;   // tenths of a percent of one processor
  std::optional<int64_t> ofFour;  // of all four processors
};

TEST(CpuTimeGrowth, EachCaseOfOneProcessBetweenTwoReads) {
  const std::string a = "/usr/bin/a";
  const ShareCase cases[] = {
      {"first read of the id", std::nullopt, {7, 0, a, kSecond}, milliseconds(1000),
       Status::kFirstRead, std::nullopt, std::nullopt},
      {"steady growth: a quarter of one processor", ProcessRow{7, 0, a, 4 * kSecond},
       {7, 0, a, 4 * kSecond + kSecond / 4}, milliseconds(1000), Status::kKnown, 250, 63},
      {"one processor busy", ProcessRow{7, 0, a, kSecond}, {7, 0, a, 3 * kSecond},
       milliseconds(2000), Status::kKnown, 1000, 250},
      {"three processors busy: above one", ProcessRow{7, 0, a, kSecond}, {7, 0, a, 4 * kSecond},
       milliseconds(1000), Status::kKnown, 3000, 750},
      {"one 10-ms tick over a late read", ProcessRow{7, 0, a, kSecond},
       {7, 0, a, kSecond + kSecond / 100}, milliseconds(1100), Status::kKnown, 9, 2},
      {"half a tenth rounds up", ProcessRow{7, 0, a, kSecond}, {7, 0, a, kSecond + 5000},
       milliseconds(1000), Status::kKnown, 1, 0},
      {"idle", ProcessRow{7, 0, a, kSecond}, {7, 0, a, kSecond}, milliseconds(1000),
       Status::kKnown, 0, 0},
      {"no time in either read: nothing used", ProcessRow{7, 0, a, 0}, {7, 0, a, 0},
       milliseconds(1000), Status::kKnown, 0, 0},
      {"the module's first reading of the process", ProcessRow{7, 0, a, 0},
       {7, 0, a, 90 * kSecond}, milliseconds(1000), Status::kNoTime, std::nullopt,
       std::nullopt},
      {"a reused id: another path", ProcessRow{7, 0, a, kSecond},
       {7, 0, "/usr/bin/b", 2 * kSecond}, milliseconds(1000), Status::kPathChanged,
       std::nullopt, std::nullopt},
      {"a reused id: the time fell", ProcessRow{7, 0, a, 5 * kSecond}, {7, 0, a, kSecond},
       milliseconds(1000), Status::kTimeFell, std::nullopt, std::nullopt},
      {"a reused id whose first reading is still to come", ProcessRow{7, 0, a, 5 * kSecond},
       {7, 0, a, 0}, milliseconds(1000), Status::kTimeFell, std::nullopt, std::nullopt},
      {"a zero interval", ProcessRow{7, 0, a, kSecond}, {7, 0, a, 2 * kSecond}, milliseconds(0),
       Status::kKnown, std::nullopt, std::nullopt},
      {"a week's interval (a program suspended)", ProcessRow{7, 0, a, kSecond},
       {7, 0, a, kSecond + 7 * 86400 * kSecond}, milliseconds(7LL * 86400 * 1000),
       Status::kKnown, 1000, 250},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sample earlier = Read(milliseconds(5000), {{1, 0, "/sbin/init", kSecond}});
    if (c.earlier) earlier.processes.push_back(*c.earlier);
    const Sample later =
        Read(milliseconds(5000) + c.interval, {c.later, {1, 0, "/sbin/init", kSecond}});
    const ReadGrowth read = GrowthBetween(&earlier, later);
    ASSERT_EQ(read.processes.size(), 2u);
    EXPECT_EQ(read.interval, c.interval);
    const CpuTimeGrowth& growth = read.processes[0];
    EXPECT_EQ(growth.status, c.status);
    EXPECT_EQ(growth.Known(), c.status == Status::kKnown);
    if (!growth.Known()) {
      EXPECT_EQ(growth.growth, 0);
    }
    EXPECT_EQ(ShareTenths(growth, read.interval, 1), c.ofOne);
    EXPECT_EQ(ShareTenths(growth, read.interval, 4), c.ofFour);
    // The process beside it, unchanged, is idle whatever happened to this one.
    EXPECT_EQ(read.processes[1].status, Status::kKnown);
    EXPECT_EQ(ShareTenths(read.processes[1], milliseconds(1000), 1), 0);
  }
  // Half of 30,000 processors busy for a year: their time overflows 64 bits.
  constexpr int64_t kYear = 365LL * 86400 * kSecond;
  EXPECT_EQ(ShareTenths({Status::kKnown, kYear * 15000}, std::chrono::hours(365 * 24), 30000),
            500);
  // No processors to share: nothing to show.
  EXPECT_EQ(ShareTenths({Status::kKnown, kSecond}, milliseconds(1000), 0), std::nullopt);
}

TEST(CpuTimeGrowth, TheFirstReadKnowsNothingAndEachReadFindsItsProcessesWhereverTheyAre) {
  const Sample first = Read(milliseconds(1500), {{3, 0, "/a", kSecond}, {9, 0, "/b", kSecond}});
  const ReadGrowth none = GrowthBetween(nullptr, first);
  ASSERT_EQ(none.processes.size(), 2u);
  EXPECT_EQ(none.processes[0].status, Status::kFirstRead);
  EXPECT_EQ(none.processes[1].status, Status::kFirstRead);
  EXPECT_EQ(none.interval, milliseconds(0));
  EXPECT_TRUE(none.changed);

  // The module's order changes with the usage: ids are matched, not places.
  const Sample second = Read(milliseconds(2500), {{9, 0, "/b", 3 * kSecond},
                                                  {5, 0, "/c", kSecond},
                                                  {3, 0, "/a", kSecond + 1000}});
  const ReadGrowth read = GrowthBetween(&first, second);
  ASSERT_EQ(read.processes.size(), 3u);
  EXPECT_EQ(read.processes[0].growth, 2 * kSecond);
  EXPECT_EQ(read.processes[1].status, Status::kFirstRead);
  EXPECT_EQ(read.processes[2].growth, 1000);
  EXPECT_TRUE(read.changed);
  EXPECT_TRUE(GrowthBetween(&second, Read(milliseconds(3500), {})).changed);
}

TEST(CpuTimeGrowth, AReadThatDiffersInNothingIsNotChanged) {
  const Sample earlier = Read(milliseconds(1500), {{3, 0, "/a", kSecond}, {9, 0, "/b", 0}});
  // The same table in another order, a second later: the module has not
  // sampled since.
  const Sample same = Read(milliseconds(2500), {{9, 0, "/b", 0}, {3, 0, "/a", kSecond}});
  EXPECT_FALSE(GrowthBetween(&earlier, same).changed);

  const std::vector<ProcessRow> differing[] = {
      {{9, 0, "/b", 0}, {3, 0, "/a", kSecond + 1}},  // a time grew
      {{9, 0, "/b", 0}, {3, 0, "/x", kSecond}},      // a path changed
      {{3, 0, "/a", kSecond}},                       // a process went
      {{9, 0, "/b", 0}, {4, 0, "/a", kSecond}},      // went, and another came
  };
  for (const auto& processes : differing) {
    EXPECT_TRUE(GrowthBetween(&earlier, Read(milliseconds(2500), processes)).changed)
        << processes.size();
  }
}

}  // namespace
}  // namespace tavrel::top
