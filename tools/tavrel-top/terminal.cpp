#include "tools/tavrel-top/terminal.h"

#include <string>

namespace tavrel::top {

bool MillisecondsUntil(Terminal::Clock::time_point deadline, long* milliseconds) {
  const Terminal::Clock::time_point now = Terminal::Clock::now();
  if (now >= deadline) return false;
  *milliseconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
  return true;
}

void WriteErrorLine(std::string_view utf8) {
  std::string line(utf8);
  line += '\n';
  WriteToStream(Stream::kError, line);
}

void WriteOutput(std::string_view utf8) { WriteToStream(Stream::kOutput, utf8); }

}  // namespace tavrel::top
