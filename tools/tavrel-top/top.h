// tavrel-top's sampling loop: portable, over the module's exports and the
// Terminal.
#pragma once

#include <cstdint>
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
