// One sample of the module's figures, and the three ways tavrel-top shows
// it: a frame for the terminal, plain lines, a JSON object. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tavrel-top/module.h"

namespace tavrel::top {

struct ProcessRow {
  uint32_t pid = 0;
  uint32_t cpu = 0;  // as the module gives it: compared and shown unsigned
  std::string path;  // UTF-8; empty when the module found no path
};

struct Sample {
  std::optional<int32_t> cpu;     // none: the module gave no figure
  std::optional<int32_t> memory;  // none: the system could not tell
  std::vector<ProcessRow> processes;  // every process, in the module's order
  // The processors that the CPU percentages are shares of; 0: not known.
  uint32_t processors = 0;
};

// Reads both queries. The process array is copied and freed with the global
// operator delete, as the module asks of its hosts.
Sample ReadSample(const ModuleApi& module);

// {"cpu":N,"memory":N,"processors":N,"processCount":N,"processes":[{"pid":N,
// "cpu":N,"path":"..."},...]} and a newline; at most maxRows processes,
// processCount counting all of them; null for a figure not known.
std::string JsonLine(const Sample& sample, size_t maxRows);

// A header line, a column heading, at most maxRows process rows with their
// whole paths, and an empty line.
std::string PlainText(const Sample& sample, size_t maxRows);

// A frame of at most `height` lines of at most `width` columns (code
// points), paths shortened in the middle to fit; at most maxRows process
// rows. Without a sample: the frame shown while waiting for the first one.
std::vector<std::string> ScreenLines(const Sample* sample, size_t width, size_t height,
                                     size_t maxRows);

// utf8 with every control character (C0, DEL, C1) replaced by '?', so that
// text from the system cannot move the cursor or change the terminal.
std::string Printable(const std::string& utf8);

}  // namespace tavrel::top
