// Portable.
#include "tools/tavrel-top/top.h"

#include <optional>
#include <utility>

#include "tools/tavrel-top/module_period.h"
#include "tools/tavrel-top/report.h"
#include "tools/tavrel-top/rhythm.h"
#include "tools/tavrel-top/screen.h"

namespace tavrel::top {
namespace {

// A hint stays this long, unless a key takes it away first.
constexpr std::chrono::seconds kHintTime{5};

class TopLoop {
 public:
  TopLoop(const Options& options, OutputMode mode, const ModuleApi& module, uint32_t processors,
          Terminal& terminal)
      : options_(options), mode_(mode), module_(module), processors_(processors),
        terminal_(terminal), maxRows_(options.top ? *options.top : SIZE_MAX) {
    view_.rows.unit = options.wholeMachine ? ShareUnit::kMachine : ShareUnit::kProcessor;
  }

  // Runs until the count is shown, the user quits or the output is gone:
  // false for the last.
  bool Run() {
    bool written = mode_ != OutputMode::kScreen || Draw();
    ReadBeat beat(terminal_.Now());
    while (written && !(options_.count && shown_ >= *options_.count)) {
      Key key = 0;
      const Terminal::Event event = terminal_.WaitUntil(beat.next(), &key);
      if (event == Terminal::Event::kQuit) break;
      if (event == Terminal::Event::kKey) {
        const bool paused = view_.paused;
        if (HandleKey(&view_, key)) break;
        if (view_.paused != paused) frozen_ = view_.paused && showing_ ? latest_ : std::nullopt;
        hintUntil_ = terminal_.Now() + kHintTime;
      }
      if (event != Terminal::Event::kTimeout) {
        if (mode_ == OutputMode::kScreen) written = Draw();
        continue;
      }
      if (Read(beat)) written = Show();
    }
    return written;
  }

  // The last frame, to stay on the terminal once it is restored.
  std::string LastFrame() {
    std::string text;
    for (const std::string& line : Frame()) text += line + "\n";
    return text;
  }

  bool CountShown() const { return options_.count && shown_ >= *options_.count; }

 private:
  // A read on the beat; true when it is to be shown.
  bool Read(ReadBeat& beat) {
    const Terminal::Clock::time_point now = terminal_.Now();
    if (now >= hintUntil_) view_.hint.clear();
    Sample sample = ReadSample(module_, now);
    sample.processors = processors_;
    sample.time = terminal_.WallClock();
    ReadGrowth growth = GrowthBetween(latest_ ? &latest_->sample : nullptr, sample);
    const Terminal::Clock::duration sinceRead = now - lastReadAt_;
    lastReadAt_ = now;
    const bool table = latest_ && !latest_->sample.processes.empty();
    // The system CPU figure changes only with a sample, too.
    const bool changed = growth.changed || (latest_ && sample.cpu != latest_->sample.cpu);
    if (beat.Read(now, table && !changed)) {
      // This read came just before the module's next sample: the beat moves
      // half a period, clear of the module's, and the next read finds that
      // sample alone.
      period_.NothingNew(now);
      return false;
    }
    // A read at most half a period late finds one sample: its growth covers
    // one period of the module's. One later than that may find two, and
    // over its longer interval the times of the reads are near enough.
    std::optional<Terminal::Clock::duration> period;
    if (table && changed && sinceRead < kPeriod + kPeriod / 2) {
      period_.OneSample();
      period = period_.Period();
    } else {
      period_.Lost();
    }
    ++reads_;
    const bool ready = showing_ || table || reads_ > kReadsAwaitingProcesses;
    latest_ = Reading{std::move(sample), std::move(growth), period};
    if (ready) showing_ = true;
    return ready;
  }

  // Writes or draws the latest reading.
  bool Show() {
    switch (mode_) {
      case OutputMode::kScreen:
        // Paused while waiting: the first reading is the one that holds.
        if (view_.paused && !frozen_) frozen_ = latest_;
        if (!view_.paused) ++shown_;
        return Draw();
      case OutputMode::kPlain:
        ++shown_;
        return terminal_.Write(PlainText(*latest_, view_.rows.unit, maxRows_));
      case OutputMode::kJson:
        ++shown_;
        return terminal_.Write(JsonLine(*latest_, view_.rows.unit, maxRows_));
    }
    return false;
  }

  std::vector<std::string> Frame() {
    const std::optional<Reading>& shown = view_.paused ? frozen_ : latest_;
    const Reading* reading = showing_ && shown ? &*shown : nullptr;
    return ScreenLines(reading, &view_, terminal_.Width(), terminal_.Height(), maxRows_);
  }

  bool Draw() { return terminal_.Draw(Frame()); }

  const Options& options_;
  const OutputMode mode_;
  const ModuleApi& module_;
  const uint32_t processors_;
  Terminal& terminal_;
  const size_t maxRows_;
  View view_;
  std::optional<Reading> latest_;  // the last read taken
  std::optional<Reading> frozen_;  // the one shown while paused
  bool showing_ = false;           // a read has been shown
  uint32_t shown_ = 0;             // reads shown (not counting those while paused)
  int reads_ = 0;                  // reads taken
  Terminal::Clock::time_point lastReadAt_{};  // of the last read, shown or not
  ModulePeriod period_;
  Terminal::Clock::time_point hintUntil_{};
};

}  // namespace

int RunTop(const Options& options, OutputMode mode, const ModuleApi& module, uint32_t processors,
           Terminal& terminal, std::string* error) {
  std::string last;  // the frame to leave on the terminal
  {
    RunningModule running(module);
    if (!running.Start(error)) return 1;
    TopLoop loop(options, mode, module, processors, terminal);
    if (!loop.Run()) return 1;  // nobody to tell: the output is gone
    if (mode == OutputMode::kScreen && loop.CountShown()) last = loop.LastFrame();
  }  // the module stopped and destroyed
  if (!last.empty()) {
    terminal.Leave();
    terminal.Write(last);
  }
  return 0;
}

}  // namespace tavrel::top
