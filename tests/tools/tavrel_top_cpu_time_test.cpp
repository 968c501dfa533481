// The growth of each process's CPU time between two reads of the table, the
// shares made from it, and the module's period that a growth covers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tavrel-top/cpu_time.h"
#include "tools/tavrel-top/module_period.h"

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
      {"a record made again or its path looked up again: another path",
       ProcessRow{7, 0, a, kSecond}, {7, 0, "/usr/bin/b", 2 * kSecond}, milliseconds(1000),
       Status::kPathChanged, std::nullopt, std::nullopt},
      {"a record made again: the time fell", ProcessRow{7, 0, a, 5 * kSecond},
       {7, 0, a, kSecond}, milliseconds(1000), Status::kTimeFell, std::nullopt, std::nullopt},
      {"a record made again, its first reading still to come", ProcessRow{7, 0, a, 5 * kSecond},
       {7, 0, a, 0}, milliseconds(1000), Status::kTimeFell, std::nullopt, std::nullopt},
      {"a time below 0 is none: then a time", ProcessRow{7, 0, a, INT64_MIN},
       {7, 0, a, INT64_MAX}, milliseconds(1000), Status::kNoTime, std::nullopt, std::nullopt},
      {"a time below 0 is none: after a time", ProcessRow{7, 0, a, INT64_MAX},
       {7, 0, a, INT64_MIN}, milliseconds(1000), Status::kTimeFell, std::nullopt,
       std::nullopt},
      {"a time below 0 is none: in both", ProcessRow{7, 0, a, -5}, {7, 0, a, INT64_MIN},
       milliseconds(1000), Status::kKnown, 0, 0},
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
    EXPECT_EQ(growth.earlier, c.earlier ? std::max<int64_t>(c.earlier->cpuTime, 0) : 0);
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

// Reads of a module whose samples come every `period`, on a beat of a
// second as tavrel-top reads: a read that finds nothing new moves the beat
// half a second.
struct Reads {
  explicit Reads(milliseconds period, milliseconds firstRead) : period(period), at(firstRead) {}

  // Makes `count` reads; the period measured.
  milliseconds Make(int count) {
    for (int i = 0; i < count; ++i) {
      for (; nextSample <= at; nextSample += period) ++samples;
      if (samples == seen && !moved) {
        measure.NothingNew(std::chrono::steady_clock::time_point(at));
        moved = true;
        at += milliseconds(500);
        continue;
      }
      moved = false;
      seen = samples;
      measure.OneSample();
      at += milliseconds(1000);
    }
    return std::chrono::duration_cast<milliseconds>(measure.Period());
  }

  ModulePeriod measure;
  milliseconds period;  // the module's, from its next sample on
  milliseconds at;      // the next read
  milliseconds nextSample{0};
  int64_t samples = 0;  // the module's, by `at`
  int64_t seen = 0;     // by the last read
  bool moved = false;   // the last read found nothing new
};

TEST(ModulePeriod, TheReadsThatFindNothingNewMeasureIt) {
  EXPECT_EQ(ModulePeriod().Period(), ModulePeriod::kLeast);  // nothing measured yet
  // A sample 250 ms after each read that finds nothing new: exact.
  Reads exact(milliseconds(1250), milliseconds(500));
  EXPECT_EQ(exact.Make(10), milliseconds(1250));
  exact.measure.Lost();
  EXPECT_EQ(exact.measure.Period(), ModulePeriod::kLeast);

  // To within the cycle's work over the samples between the marks: a
  // minute's, or more where the marks come further apart (at a cycle of
  // 3 ms, one in 170 reads).
  for (const int work : {3, 20, 100, 300, 450}) {
    const milliseconds period(1000 + work);
    Reads reads(period, milliseconds(400));
    EXPECT_LE(std::abs((reads.Make(600) - period).count()), std::max(1, work / 40)) << work;
  }

  // A period that changes is followed within a minute of samples.
  Reads changing(milliseconds(1050), milliseconds(300));
  changing.Make(300);
  changing.period = milliseconds(1200);
  EXPECT_LE(std::abs((changing.Make(100) - milliseconds(1200)).count()), 5);

  // A mark a sample after the last that implies two seconds: a sample went
  // uncounted. The measure starts again from it.
  const auto at = [](int ms) { return std::chrono::steady_clock::time_point(milliseconds(ms)); };
  ModulePeriod broken;
  broken.NothingNew(at(4000));
  broken.OneSample();
  broken.OneSample();
  broken.NothingNew(at(6500));
  broken.OneSample();
  EXPECT_EQ(broken.Period(), milliseconds(1250));
  broken.NothingNew(at(8500));
  broken.OneSample();
  EXPECT_EQ(broken.Period(), ModulePeriod::kLeast);
  broken.OneSample();
  broken.NothingNew(at(10950));
  broken.OneSample();
  EXPECT_EQ(broken.Period(), milliseconds(1225));
}

}  // namespace
}  // namespace tavrel::top
