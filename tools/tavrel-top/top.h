// tavrel-top's sampling loop: portable, over the module's exports and the
// Terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/tavrel-top/module.h"
#include "tools/tavrel-top/options.h"
#include "tools/tavrel-top/report.h"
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

// Which reads are worth showing: from the read after the first one that
// finds the process table (by then the module has measured the processes
// once: in the cycle that fills the table every process shows 0), or after
// kReadsAwaitingProcesses reads, and every read after that.
class FirstSample {
 public:
  // Called for every read, on the beat; true when it is to be shown.
  bool Ready(const Sample& sample) {
    if (!ready_) {
      ++reads_;
      ready_ = tableSeen_ || reads_ > kReadsAwaitingProcesses;
      tableSeen_ = tableSeen_ || !sample.processes.empty();
    }
    return ready_;
  }

 private:
  int reads_ = 0;
  bool tableSeen_ = false;
  bool ready_ = false;
};

// Calls Init and Start, shows samples until options.count of them are shown
// or the user stops, then calls Stop and Uninit. Reads are shown as
// FirstSample decides. With a count on the full screen, the last frame stays
// on the terminal once it is restored. processors: what the CPU
// percentages are shares of (0: not known).
// 0 when stopped or done; 1 when the module fails to start, with the reason
// in *error, or when the output cannot be written.
int RunTop(const Options& options, OutputMode mode, const ModuleApi& module, uint32_t processors,
           Terminal& terminal, std::string* error);

}  // namespace tavrel::top
