// The terminal as tavrel-top uses it: the clocks, waiting for the next sample
// or for the user (a key, Ctrl-C, a resized window), plain output, and a full
// screen redrawn in place and restored on the way out. One implementation
// per platform (terminal_linux.cpp, terminal_win.cpp); the tests have one
// of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tavrel-top/keys.h"

namespace tavrel::top {

class Terminal {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Event { kTimeout, kQuit, kResize, kKey };

  virtual ~Terminal() = default;

  virtual Clock::time_point Now() = 0;
  // The time of day, for the record.
  virtual std::chrono::system_clock::time_point WallClock() {
    return std::chrono::system_clock::now();
  }
  // Returns at the deadline (kTimeout), when the user asks to stop (kQuit:
  // Ctrl-C, or a signal to end), when the screen changed size and should be
  // drawn again (kResize), or with a key the user typed in *key (kKey; keys
  // are read on the full screen only, one a call).
  virtual Event WaitUntil(Clock::time_point deadline, Key* key) = 0;
  // UTF-8 text to standard output, as it is. False when it cannot be
  // written (a closed pipe, say).
  virtual bool Write(std::string_view utf8) = 0;

  // Full screen only. The columns and rows a frame may take.
  virtual size_t Width() = 0;
  virtual size_t Height() = 0;
  // Replaces what the screen shows by these lines, each fitting Width().
  virtual bool Draw(const std::vector<std::string>& lines) = 0;
  // Leaves the full screen and restores the terminal as it was; no effect
  // when not in it. The destructor does the same.
  virtual void Leave() = 0;
};

// For the platforms' WaitUntil: the time left until the deadline in whole
// milliseconds, rounded up so that a wait never ends just short of it; false
// once the deadline has come.
bool MillisecondsUntil(Terminal::Clock::time_point deadline, long* milliseconds);

// Whether standard output is a terminal (a console on Windows).
bool StdoutIsTerminal();

// Sets up Ctrl-C and the other stop signals, and with fullScreen the full
// screen: a screen of its own (the terminal's alternate screen), the cursor
// hidden, keys read one by one without echo.
std::unique_ptr<Terminal> OpenTerminal(bool fullScreen);

// One line to standard error; the newline is added.
void WriteErrorLine(std::string_view utf8);
// Text to standard output, outside the sampling loop (the --help text).
void WriteOutput(std::string_view utf8);

// What the two above write through, per platform: all of the text to
// standard output or standard error (to a console as UTF-16). False when it
// cannot be written.
enum class Stream { kOutput, kError };
bool WriteToStream(Stream stream, std::string_view utf8);

// The program's arguments after its name, in UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace tavrel::top
