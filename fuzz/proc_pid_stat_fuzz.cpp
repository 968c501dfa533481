// ParseProcessStat on any text, as a process's own name can make
// /proc/<pid>/stat hold almost anything. Beyond memory errors: malformed text
// leaves the record as it was; a parsed one has a one-letter state and the
// "pid (" before the name; the final line break and fields that later kernels
// add change nothing. The name shown in place of a path is the command name
// in brackets exactly for a kernel thread and in parentheses for any other
// process, and nothing for malformed text.
//
// Input: the text of /proc/<pid>/stat.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "linux/procfs_linux.h"

namespace {

using tavrel::platform::procfs::CommandName;
using tavrel::platform::procfs::ParseProcessStat;
using tavrel::platform::procfs::ProcessStat;
using tavrel::platform::procfs::ShownName;

using tavrel::fuzz::Check;

bool Same(const ProcessStat& left, const ProcessStat& right) {
  return left.state == right.state && left.userTicks == right.userTicks &&
         left.systemTicks == right.systemTicks && left.startTicks == right.startTicks;
}

// Parses into a record filled beforehand, so that what is left alone shows.
bool Parse(std::string_view text, ProcessStat* stat) {
  stat->state = '?';
  stat->userTicks = stat->systemTicks = stat->startTicks = 0x5A5A5A5A5A5A5A5Aull;
  return ParseProcessStat(text, stat);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ProcessStat stat;
  const bool parsed = Parse(text, &stat);
  if (!parsed) {
    ProcessStat untouched;
    Parse(std::string_view(), &untouched);
    Check(Same(stat, untouched), "malformed text changed the record");
  } else {
    const bool letter = (stat.state >= 'A' && stat.state <= 'Z') || (stat.state >= 'a' && stat.state <= 'z');
    Check(letter, "a state that is not a letter");
    const size_t open = text.find('(');
    Check(open != std::string_view::npos && open >= 2 && text[open - 1] == ' ', "no \"pid (\"");
    for (size_t i = 0; i + 1 < open; ++i) Check(text[i] >= '0' && text[i] <= '9', "a pid not a number");
  }

  char name[64];
  const size_t shown = ShownName(text, name, sizeof name);
  const std::string_view command = CommandName(text);
  if (!parsed || command.size() + 2 > sizeof name) {
    Check(shown == 0, "a name shown for malformed text, or one that does not fit");
  } else {
    Check(shown == command.size() + 2 && std::string_view(name + 1, command.size()) == command,
          "the shown name is not the command name");
    Check(name[0] == (stat.kernelThread ? '[' : '(') &&
              name[shown - 1] == (stat.kernelThread ? ']' : ')'),
          "a kernel thread not in brackets, or another process not in parentheses");
  }

  // The kernel ends the text with a line break; it makes no difference.
  if (text.empty() || text.back() != '\n') {
    ProcessStat withBreak;
    const bool parsedWithBreak = Parse(std::string(text) + "\n", &withBreak);
    Check(parsedWithBreak == parsed, "a final line break changed the result");
    if (parsed) Check(Same(withBreak, stat), "a final line break changed the fields");

    // Later kernels append fields; a parsed text stays parsed the same.
    if (parsed) {
      ProcessStat extended;
      Check(Parse(std::string(text) + " 0 -1 18446744073709551615\n", &extended) &&
                Same(extended, stat),
            "fields after the 22nd changed the result");
    }
  }
  return 0;
}
