// The figures as a metrics scraper reads them: the OpenMetrics text format
// and the Prometheus text format 0.0.4, and the choice between the two from
// an HTTP Accept header. Portable and free of system calls.
//
// The series, named as Prometheus asks (unit last, counters in _total):
//   tavrel_process_cpu_seconds_total{path}    CPU time of each executable path's processes
//   tavrel_system_cpu_percent                  system CPU of the last interval
//   tavrel_memory_load_percent                 physical memory in use
//   tavrel_processors                          what the CPU percentages are shares of
//   tavrel_processes                           processes in the module's table
//   tavrel_process_cpu_percent{pid,path}       the busiest processes, one by one
//   tavrel_executable_cpu_percent{path}        each path's processes summed, last interval
//   tavrel_build_info{version}                 1
//   process_*                                  tavrel-top's own process
// The path series are bounded (PathCounters): at most a set number of paths
// and one series, path="<other>", for every other path together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tavrel-top/cpu_time.h"
#include "tools/tavrel-top/format.h"
#include "tools/tavrel-top/sample.h"
#include "tools/tavrel-top/self.h"

namespace tavrel::top {

enum class Exposition {
  kOpenMetrics,     // application/openmetrics-text; version=1.0.0
  kPrometheusText,  // text/plain; version=0.0.4
};

// The path label of the series of every path that has none of its own. No
// path the module gives reads so: on Linux a path starts with '/', '[' or '(',
// and on Windows a path holds no '<'.
extern const char kOtherPaths[];

// One path series: an executable path (UTF-8), or kOtherPaths.
struct PathSeries {
  std::string path;
  uint64_t cpuTime = 0;     // 100-ns units used by its processes; never goes down
  uint64_t cpuPercent = 0;  // its processes' usage of the last interval, summed
};

// What one scrape is told.
struct Exposed {
  const Sample* sample = nullptr;  // none before the module's first figures
  uint32_t processors = 0;         // 0: not known
  // The processes exported one by one: the busiest of those that used
  // processor time in the last interval, busiest first.
  std::vector<ProcessRow> busiest;
  std::vector<PathSeries> paths;   // sorted by path, each path once
  SelfFigures self;
};

// What a scrape is told of a read (none before the module's first figures),
// its growth since the read before and the path series: the `top` processes
// that used the most processor time in the interval, of those that used
// any, busiest first (ties by id). Nothing of tavrel-top itself.
Exposed Expose(const Sample* sample, const ReadGrowth* growth, uint32_t processors, size_t top,
               std::vector<PathSeries> paths);

// The Content-Type header's value for a format.
const char* ContentType(Exposition format);

// The format a scraper prefers by its Accept header (a list of media ranges
// with optional q weights): OpenMetrics unless the Prometheus text format
// weighs more. An empty header or one that names neither gives OpenMetrics.
// A weight that is not a qvalue as HTTP writes one (0 to 1, at most three
// decimals) weighs 0.
Exposition ChooseExposition(std::string_view accept);

// A label value as both formats write it between its quotes: backslash,
// double quote and line feed escaped, everything else as it is. utf8 is
// valid UTF-8 (paths from the module are: a lone surrogate became U+FFFD).
std::string LabelValue(std::string_view utf8);

// Every family with its HELP and TYPE lines (and UNIT in OpenMetrics, which
// also ends with "# EOF"). A figure not known has no line.
std::string MetricsText(const Exposed& exposed, Exposition format);

}  // namespace tavrel::top
