// The resident set of this process, for the benchmarks' memory figures.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrel::bench {

// VmRSS from /proc/self/status, in KiB; -1 when it cannot be read.
inline long ResidentKib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kib = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return kib;
}

}  // namespace tavrel::bench
