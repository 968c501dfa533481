// Portable.
#include "tools/tavrel-top/metrics.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

namespace tavrel::top {
namespace {

// One family's HELP, TYPE and, in OpenMetrics, UNIT lines. help holds no
// backslash, quote or line feed, so it needs no escaping in either format.
void Family(std::string& out, Exposition format, const char* name, const char* unit,
            const std::string& help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
  if (format == Exposition::kOpenMetrics && unit != nullptr) {
    out += "# UNIT ";
    out += name;
    out += ' ';
    out += unit;
    out += '\n';
  }
}

void Value(std::string& out, const char* name, const std::string& labels, int64_t value) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

std::string PathLabel(const std::string& path) { return "path=\"" + LabelValue(path) + "\""; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The q weight of a media range's parameters, 1 without one; a malformed
// weight counts as 0.
double Weight(std::string_view parameters) {
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    const std::string_view parameter = Trim(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? "" : parameters.substr(semicolon + 1);
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !EqualsIgnoringCase(Trim(parameter.substr(0, equals)), "q")) {
      continue;
    }
    const std::string value(Trim(parameter.substr(equals + 1)));
    char* end = nullptr;
    const double weight = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !(weight >= 0 && weight <= 1)) return 0;
    return weight;
  }
  return 1;
}

}  // namespace

const char* ContentType(Exposition format) {
  return format == Exposition::kOpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

Exposition ChooseExposition(std::string_view accept) {
  // Each format's weight: that of the most specific range naming it (its
  // exact type, then type/*, then */*), as HTTP's content negotiation asks.
  double openMetrics[3] = {-1, -1, -1};
  double text[3] = {-1, -1, -1};
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    const std::string_view range = Trim(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? "" : accept.substr(comma + 1);
    const size_t semicolon = range.find(';');
    const std::string_view type = Trim(range.substr(0, semicolon));
    const double weight =
        semicolon == std::string_view::npos ? 1 : Weight(range.substr(semicolon + 1));
    const auto take = [weight](double& slot) { slot = std::max(slot, weight); };
    if (EqualsIgnoringCase(type, "application/openmetrics-text")) take(openMetrics[0]);
    if (EqualsIgnoringCase(type, "application/*")) take(openMetrics[1]);
    if (EqualsIgnoringCase(type, "text/plain")) take(text[0]);
    if (EqualsIgnoringCase(type, "text/*")) take(text[1]);
    if (type == "*/*") {
      take(openMetrics[2]);
      take(text[2]);
    }
  }
  const auto weightOf = [](const double (&slots)[3]) {
    for (const double slot : slots) {
      if (slot >= 0) return slot;
    }
    return 0.0;
  };
  return weightOf(text) > weightOf(openMetrics) ? Exposition::kPrometheusText
                                                : Exposition::kOpenMetrics;
}

std::string LabelValue(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string MetricsText(const Sample* sample, uint32_t processors, size_t top,
                        Exposition format) {
  std::string out;
  Family(out, format, "tavrel_system_cpu_percent", "percent",
         "CPU time in use on the whole machine over the last second, in percent of all of "
         "its processors (0 to 100).");
  if (sample != nullptr && sample->cpu) Value(out, "tavrel_system_cpu_percent", "", *sample->cpu);

  Family(out, format, "tavrel_memory_load_percent", "percent",
         "Physical memory in use, in percent of all of it.");
  if (sample != nullptr && sample->memory) {
    Value(out, "tavrel_memory_load_percent", "", *sample->memory);
  }

  Family(out, format, "tavrel_processors", nullptr,
         "Processors of the machine, which the CPU percentages are shares of.");
  if (processors != 0) Value(out, "tavrel_processors", "", processors);

  Family(out, format, "tavrel_processes", nullptr, "Processes running.");
  if (sample != nullptr) {
    Value(out, "tavrel_processes", "", static_cast<int64_t>(sample->processes.size()));
  }

  Family(out, format, "tavrel_process_cpu_percent", "percent",
         "CPU usage of each of the " + std::to_string(top) +
             " busiest processes over the last second, in percent of all processors.");
  std::map<std::string, uint64_t> byPath;  // sorted, so that the output is stable
  if (sample != nullptr) {
    const size_t rows = std::min(top, sample->processes.size());
    for (size_t i = 0; i < rows; ++i) {
      const ProcessRow& row = sample->processes[i];
      Value(out, "tavrel_process_cpu_percent",
            "pid=\"" + std::to_string(row.pid) + "\"," + PathLabel(row.path), row.cpu);
    }
    // Keyed by the UTF-8 text, so that two paths that differ only in their
    // invalid UTF-16 give one series, never the same label set twice.
    for (const ProcessRow& row : sample->processes) byPath[row.path] += row.cpu;
  }

  Family(out, format, "tavrel_executable_cpu_percent", "percent",
         "CPU usage of every process of each executable path summed, over the last second, in "
         "percent of all processors.");
  for (const auto& [path, cpu] : byPath) {
    Value(out, "tavrel_executable_cpu_percent", PathLabel(path), static_cast<int64_t>(cpu));
  }

  if (format == Exposition::kOpenMetrics) out += "# EOF\n";
  return out;
}

}  // namespace tavrel::top
