// The figures as a metrics scraper reads them: the OpenMetrics text format
// and the Prometheus text format 0.0.4, and the choice between the two from
// an HTTP Accept header. Portable and free of system calls.
//
// The series, named as Prometheus asks (unit last, gauges without _total):
//   tavrel_system_cpu_percent                  system CPU of the last interval
//   tavrel_memory_load_percent                 physical memory in use
//   tavrel_processors                          what the CPU percentages are shares of
//   tavrel_processes                           processes in the module's table
//   tavrel_process_cpu_percent{pid,path}       the busiest processes, one by one
//   tavrel_executable_cpu_percent{path}        every executable path, its processes summed
// Per-process series come and go with the processes; a fleet keeps a steady
// number of series by taking only the busiest one by one and every path
// summed, whose set changes only as programs are installed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/tavrel-top/report.h"

namespace tavrel::top {

enum class Exposition {
  kOpenMetrics,     // application/openmetrics-text; version=1.0.0
  kPrometheusText,  // text/plain; version=0.0.4
};

// The Content-Type header's value for a format.
const char* ContentType(Exposition format);

// The format a scraper prefers by its Accept header (a list of media ranges
// with optional q weights): OpenMetrics unless the Prometheus text format
// weighs more. An empty header or one that names neither gives OpenMetrics.
Exposition ChooseExposition(std::string_view accept);

// A label value as both formats write it between its quotes: backslash,
// double quote and line feed escaped, everything else as it is. utf8 is
// valid UTF-8 (paths from the module are: a lone surrogate became U+FFFD).
std::string LabelValue(std::string_view utf8);

// Every family with its HELP and TYPE lines (and UNIT in OpenMetrics, which
// also ends with "# EOF"). Without a sample (before the module's first
// processes' figures) only the processor count has a value; a figure the
// sample lacks has no line. top: processes exported one by one.
std::string MetricsText(const Sample* sample, uint32_t processors, size_t top,
                        Exposition format);

}  // namespace tavrel::top
