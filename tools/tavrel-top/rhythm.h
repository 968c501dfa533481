// When tavrel-top reads the module, for both of its loops: the screen's and
// the other outputs' (top.cpp) and --listen's (serve.cpp). Portable.
#pragma once

#include <algorithm>
#include <chrono>

#include "tools/tavrel-top/sample.h"

namespace tavrel::top {

// The module samples one period after Start (its baseline), has its first
// figures and its process table a period later, and the processes' CPU
// figures a period after that. Reads come half a period after the module's
// beat, from 1.5 s on, once a second.
constexpr std::chrono::milliseconds kFirstRead{1500};
constexpr std::chrono::milliseconds kPeriod{1000};
// Reads made before one is shown whatever it finds, should the module report
// no process: the next read, 5.5 s after Start, is shown.
constexpr int kReadsAwaitingProcesses = 4;

// The beat of the reads. The module's period is a second and its cycle's
// work, so the beat gains on it: a read that finds nothing the one before
// had not most likely came just before the module's next sample, and is
// taken again half a period later, once. After a pause (the program
// suspended, say) the beat starts again from the time of the read instead of
// catching up.
class ReadBeat {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadBeat(Clock::time_point start) : next_(start + kFirstRead) {}

  // When the next read is due.
  Clock::time_point next() const { return next_; }

  // After the read that was due, made at `now`; `nothingNew` says whether it
  // found nothing new, by the caller's measure. True when it is to be taken
  // again, half a period after its beat; false when it stands, and the next
  // read comes a period after its beat.
  bool Read(Clock::time_point now, bool nothingNew) {
    again_ = nothingNew && !again_;
    next_ += again_ ? kPeriod / 2 : kPeriod;
    if (next_ <= now) next_ = now + kPeriod;
    return again_;
  }

 private:
  Clock::time_point next_;
  bool again_ = false;  // the last read is to be taken again
};

// Which reads hold figures worth serving, for --listen (the screen and the
// other outputs go by RunTop's rule): from the first read after the one that
// first finds the process table that has a process above 0 (in the cycle
// that fills the table every process shows 0, and the module measures them a
// cycle later, which on a loaded machine may come after the next read), at
// the latest the second read after it, where every process may truly show 0;
// without a table, the read after kReadsAwaitingProcesses reads; and every
// read after that.
class FirstSample {
 public:
  // Called for every read, on the beat; true from the first worth serving.
  bool Ready(const Sample& sample) {
    if (!ready_) {
      ++reads_;
      const bool measured = std::any_of(sample.processes.begin(), sample.processes.end(),
                                        [](const ProcessRow& row) { return row.cpu != 0; });
      ready_ = reads_ > kReadsAwaitingProcesses ||
               (firstTable_ != 0 && (measured || reads_ - firstTable_ >= 2));
      if (firstTable_ == 0 && !sample.processes.empty()) firstTable_ = reads_;
    }
    return ready_;
  }

 private:
  int reads_ = 0;
  int firstTable_ = 0;  // the read that first found the table; 0: none yet
  bool ready_ = false;
};

}  // namespace tavrel::top
