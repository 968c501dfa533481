// What tavrel-top tells of its own process when serving, under the names a
// metrics client library gives them. One implementation per platform
// (self_linux.cpp, self_win.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace tavrel::top {

// Each figure none when the system cannot tell.
struct SelfFigures {
  std::optional<uint64_t> cpuTime;        // kernel plus user time, 100-ns units
  std::optional<uint64_t> residentBytes;  // resident memory (Windows: the working set)
  std::optional<uint64_t> startTime;      // 100-ns units since 1970-01-01 00:00 UTC
  std::optional<uint64_t> openFiles;      // open descriptors (Linux)
  std::optional<uint64_t> maxFiles;       // the limit on them (Linux)
};

SelfFigures ReadSelfFigures();

}  // namespace tavrel::top
