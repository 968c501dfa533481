// tavrel-top's sampling loop: portable, over the module's exports and the
// Terminal.
#pragma once

#include <chrono>
#include <string>

#include "tools/tavrel-top/module.h"
#include "tools/tavrel-top/options.h"
#include "tools/tavrel-top/terminal.h"

namespace tavrel::top {

enum class OutputMode {
  kScreen,  // a frame redrawn in place, on a terminal
  kPlain,   // plain lines per sample, for a file or a pipe
  kJson,    // one JSON object per line
};

// The module samples one period after Start (its baseline) and has its first
// figures and its process table a period later. The loop reads half a
// period after the module's beat, from 1.5 s on, once a second.
constexpr std::chrono::milliseconds kFirstRead{1500};
constexpr std::chrono::milliseconds kPeriod{1000};
// Reads that find the process table still empty before the first sample is
// shown: the next read is shown whatever it finds, 5.5 s after Start.
constexpr int kReadsAwaitingProcesses = 4;

// Calls Init and Start, shows samples until options.count of them are shown
// or the user stops, then calls Stop and Uninit. A sample is shown once the
// module has a process table (or after kReadsAwaitingProcesses reads
// without), and every read after that. With a count on the full screen, the
// last frame stays on the terminal once it is restored.
// 0 when stopped or done; 1 when the module fails to start, with the reason
// in *error, or when the output cannot be written.
int RunTop(const Options& options, OutputMode mode, const ModuleApi& module, Terminal& terminal,
           std::string* error);

}  // namespace tavrel::top
