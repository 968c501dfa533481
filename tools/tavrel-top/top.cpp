// Portable.
#include "tools/tavrel-top/top.h"

#include <optional>

namespace tavrel::top {

int RunTop(const Options& options, OutputMode mode, const ModuleApi& module, uint32_t processors,
           Terminal& terminal, std::string* error) {
  if (module.Init() != 1) {
    *error = "the module's Init failed";
    return 1;
  }
  if (module.Start() != 1) {
    module.Uninit();
    *error = "the module's Start failed";
    return 1;
  }

  const size_t maxRows = options.top ? *options.top : SIZE_MAX;
  std::optional<Sample> shownSample;
  const auto frame = [&] {
    return ScreenLines(shownSample ? &*shownSample : nullptr, terminal.Width(), terminal.Height(),
                       maxRows);
  };
  bool written = mode != OutputMode::kScreen || terminal.Draw(frame());
  uint32_t shown = 0;
  FirstSample first;
  Terminal::Clock::time_point next = terminal.Now() + kFirstRead;
  while (written && !(options.count && shown >= *options.count)) {
    const Terminal::Event event = terminal.WaitUntil(next);
    if (event == Terminal::Event::kQuit) break;
    if (event == Terminal::Event::kResize) {
      if (mode == OutputMode::kScreen) written = terminal.Draw(frame());
      continue;
    }
    Sample sample = ReadSample(module, terminal.Now());
    sample.processors = processors;
    // On the beat; after a pause (the program suspended, say) the beat
    // starts again from now instead of catching up.
    next += kPeriod;
    if (next <= terminal.Now()) next = terminal.Now() + kPeriod;
    if (!first.Ready(sample)) continue;
    shownSample = std::move(sample);
    ++shown;
    switch (mode) {
      case OutputMode::kScreen: written = terminal.Draw(frame()); break;
      case OutputMode::kPlain: written = terminal.Write(PlainText(*shownSample, maxRows)); break;
      case OutputMode::kJson: written = terminal.Write(JsonLine(*shownSample, maxRows)); break;
    }
  }
  module.Stop();
  module.Uninit();
  if (!written) return 1;  // nobody to tell: the output is gone

  if (mode == OutputMode::kScreen && options.count && shown >= *options.count) {
    std::string last;
    for (const std::string& line : frame()) last += line + "\n";
    terminal.Leave();
    terminal.Write(last);
  }
  return 0;
}

}  // namespace tavrel::top
