// tavrel-top's sampling loop: portable, over the module's exports and the
// Terminal.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "tools/tavrel-top/module.h"
#include "tools/tavrel-top/options.h"
#include "tools/tavrel-top/sample.h"
#include "tools/tavrel-top/terminal.h"

namespace tavrel::top {

enum class OutputMode {
  kScreen,  // a frame redrawn in place, on a terminal
  kPlain,   // plain lines per sample, for a file or a pipe
  kJson,    // one JSON object per line
};

// The module samples one period after Start (its baseline), has its first
// figures and its process table a period later, and the processes' CPU
// figures a period after that. Reads come half a period after the module's
// beat, from 1.5 s on, once a second.
constexpr std::chrono::milliseconds kFirstRead{1500};
constexpr std::chrono::milliseconds kPeriod{1000};
// Reads made before one is shown whatever it finds, should the module report
// no process: the next read, 5.5 s after Start, is shown.
constexpr int kReadsAwaitingProcesses = 4;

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

// Calls Init and Start, shows samples until options.count of them are shown
// or the user stops, then calls Stop and Uninit. Reads come on a beat of a
// second; a read is shown once the one before it held the process table
// (its shares span one period of the module's), or without a table from the
// fifth read on. A read whose table differs in nothing from the last one came
// before the module's next sample (its period is a second and its cycle's
// work, so the beat gains on it): it is not shown, and the next read comes
// half a period later. Each share is of the time its growth covers: the
// module's period as the reads that found nothing new measure it
// (ModulePeriod). On the full screen keys change the view (HandleKey); with a
// count the last frame stays on the terminal once it is restored.
// processors: what the module's CPU percentages are shares of (0: not known).
// 0 when stopped or done; 1 when the module fails to start, with the reason
// in *error, or when the output cannot be written.
int RunTop(const Options& options, OutputMode mode, const ModuleApi& module, uint32_t processors,
           Terminal& terminal, std::string* error);

}  // namespace tavrel::top
