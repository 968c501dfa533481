// The module's sampling period as tavrel-top's reads see it: the time that
// one sample's growth of a process's CPU time covers. Portable and free of
// system calls.
//
// The module waits a second, then samples; its period is that second plus
// the time its cycle takes (more with more processes). Reads on a beat of a
// second gain on it, so each read that finds something new finds exactly one
// new sample, and now and then a read finds nothing new: the module's next
// sample then comes within a cycle's work after that read (the read before
// it, a second earlier, already had the sample before). Two such reads mark
// two of the module's samples to within a cycle's work each, and the reads
// between them count the samples between; the time between the two reads
// over that count is the period, to within a cycle's work over the count
// (over a minute's samples, a third of a millisecond at a cycle of 20 ms,
// 2 ms at 100 ms).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace tavrel::top {

class ModulePeriod {
 public:
  using Clock = std::chrono::steady_clock;

  // The least the period can be: the module's wait.
  static constexpr std::chrono::milliseconds kLeast{1000};
  // Two marks whose reads and count imply a period this long or more (or
  // one well below kLeast) were counted wrong: a sample that changed nothing
  // went uncounted, or a read found nothing new because nothing ran. Far
  // above what a cycle takes: the beat moves half a period at a mark, which
  // holds for a cycle's work up to half a second.
  static constexpr std::chrono::milliseconds kMost{2000};
  // The samples the measure spans, once it can: about a minute's, so that
  // the period follows the module's cycle as the machine changes.
  static constexpr int64_t kWindowSamples = 60;

  // A read that found nothing new since the read before.
  void NothingNew(Clock::time_point at);
  // A read that found exactly one new sample.
  void OneSample();
  // Samples can no longer be counted by the reads (a read that found
  // nothing new twice running, one that came late enough to find two, a
  // read without the table): the measure starts again.
  void Lost();

  // The period as measured; until two reads that found nothing new have
  // been counted between, kLeast, over which a share is high by at most a
  // cycle's work in a second.
  Clock::duration Period() const;

 private:
  struct Mark {
    Clock::time_point at;  // the read that found nothing new
    int64_t sample;        // the number of the sample that came after it
  };

  std::deque<Mark> marks_;  // oldest first
  std::optional<Clock::time_point> nothingNewAt_;  // the last read, if it found nothing new
  int64_t samples_ = 0;  // counted since the measure began
};

}  // namespace tavrel::top
