// One sample of the module's figures, and the three ways tavrel-top shows
// it: a frame for the terminal, plain lines, a JSON object. Portable.
#pragma once

#include <chrono>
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
  // The record's kernel plus user time, 100-ns units, as the module last
  // read it; 0 while it holds no reading.
  int64_t cpuTime = 0;
};

struct Sample {
  std::optional<int32_t> cpu;     // none: the module gave no figure
  std::optional<int32_t> memory;  // none: the system could not tell
  std::vector<ProcessRow> processes;  // every process, in the module's order
  // The processors that the CPU percentages are shares of; 0: not known.
  uint32_t processors = 0;
  // The steady clock's time of the read.
  std::chrono::steady_clock::time_point at;
};

// Reads both queries at `at` on the steady clock. The process array is
// copied and given back through FreeProcessUsage.
Sample ReadSample(const ModuleApi& module, std::chrono::steady_clock::time_point at);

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
