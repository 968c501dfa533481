// The process's own figures on Linux: getrusage, /proc/self and /proc/stat.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tools/tavrel-top/self.h"

namespace tavrel::top {
namespace {

// The first line of `path` that starts with `key`, its number after it.
std::optional<uint64_t> NumberAfter(const char* path, const char* key) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  std::optional<uint64_t> found;
  char line[256];
  const size_t keyLength = std::strlen(key);
  while (!found && std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long value = 0;
    if (std::strncmp(line, key, keyLength) == 0 &&
        std::sscanf(line + keyLength, "%llu", &value) == 1) {
      found = value;
    }
  }
  std::fclose(file);
  return found;
}

// The start of this process, from its start in clock ticks after boot
// (field 22 of /proc/self/stat, after the name in parentheses) and the
// boot time.
std::optional<uint64_t> StartTime() {
  const std::optional<uint64_t> boot = NumberAfter("/proc/stat", "btime ");
  FILE* file = std::fopen("/proc/self/stat", "re");
  if (!boot || file == nullptr) {
    if (file != nullptr) std::fclose(file);
    return std::nullopt;
  }
  char text[1024];
  const size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[length] = 0;
  const char* after = std::strrchr(text, ')');
  unsigned long long ticks = 0;
  // After ") ": state, then fields 4 to 21, then starttime.
  if (after == nullptr ||
      std::sscanf(after + 2, "%*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                             "%*s %*s %llu", &ticks) != 1) {
    return std::nullopt;
  }
  const long perSecond = sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) return std::nullopt;
  return *boot * 10000000 + ticks * 10000000 / static_cast<uint64_t>(perSecond);
}

}  // namespace

SelfFigures ReadSelfFigures() {
  SelfFigures figures;
  rusage usage = {};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    const auto ticks = [](const timeval& time) {
      return static_cast<uint64_t>(time.tv_sec) * 10000000 +
             static_cast<uint64_t>(time.tv_usec) * 10;
    };
    figures.cpuTime = ticks(usage.ru_utime) + ticks(usage.ru_stime);
  }
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm != nullptr) {
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const long page = sysconf(_SC_PAGESIZE);
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2 && page > 0) {
      figures.residentBytes = resident * static_cast<uint64_t>(page);
    }
    std::fclose(statm);
  }
  // A process's start does not move: read once.
  static const std::optional<uint64_t> startTime = StartTime();
  figures.startTime = startTime;
  if (DIR* descriptors = opendir("/proc/self/fd")) {
    uint64_t count = 0;
    while (const dirent* entry = readdir(descriptors)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(descriptors);
    figures.openFiles = count - 1;  // not the one that lists them
  }
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    figures.maxFiles = limit.rlim_cur;
  }
  return figures;
}

}  // namespace tavrel::top
