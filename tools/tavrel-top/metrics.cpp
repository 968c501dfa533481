// Portable.
#include "tools/tavrel-top/metrics.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "include/tavrel.h"

namespace tavrel::top {

const char kOtherPaths[] = "<other>";

namespace {

enum class Type { kGauge, kCounter, kInfo };

// The text of one scrape, family by family.
class Writer {
 public:
  explicit Writer(Exposition format) : format_(format) {}

  // A family's HELP, TYPE and, in OpenMetrics, UNIT lines. name is the
  // family's: a counter's samples add _total, an info's _info, and the text
  // format 0.0.4 names the family by its samples (an info is a gauge there).
  // help holds no backslash, quote or line feed, so it needs no escaping.
  void Family(const std::string& name, Type type, const char* unit, const std::string& help) {
    const bool openMetrics = format_ == Exposition::kOpenMetrics;
    sample_ = name + (type == Type::kCounter ? "_total" : type == Type::kInfo ? "_info" : "");
    const std::string& named = openMetrics ? name : sample_;
    out_ += "# HELP " + named + " " + help + "\n# TYPE " + named + " ";
    out_ += type == Type::kCounter                ? "counter"
            : type == Type::kInfo && openMetrics ? "info"
                                                 : "gauge";
    out_ += '\n';
    if (openMetrics && unit != nullptr) out_ += "# UNIT " + name + " " + unit + "\n";
  }

  // A sample of the last family; labels as name="value",... or empty.
  void Value(const std::string& labels, const std::string& value) {
    out_ += sample_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

  std::string Text() {
    if (format_ == Exposition::kOpenMetrics) out_ += "# EOF\n";
    return std::move(out_);
  }

 private:
  Exposition format_;
  std::string out_;
  std::string sample_;
};

std::string PathLabel(const std::string& path) { return "path=\"" + LabelValue(path) + "\""; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A qvalue: "0", "1", or either with a point and at most three digits, a 1
// only with zeros after it. None for anything else ("0x1p0", "1e0", ".5").
std::optional<double> QValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  if (text.size() == 1) return text[0] - '0';
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int thousandths = 0;
  for (size_t at = 2; at < 5; ++at) {
    const char digit = at < text.size() ? text[at] : '0';
    if (digit < '0' || digit > '9') return std::nullopt;
    thousandths = thousandths * 10 + (digit - '0');
  }
  if (text[0] == '1') return thousandths == 0 ? std::optional<double>(1) : std::nullopt;
  return thousandths / 1000.0;
}

// The weight of a media range's parameters ("q=" and a qvalue, the name in
// any case, no space around "="), 1 without one; a malformed weight counts
// as 0.
double Weight(std::string_view parameters) {
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    const std::string_view parameter = Trim(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? "" : parameters.substr(semicolon + 1);
    if (parameter.size() < 2 || AsciiLower(parameter[0]) != 'q' || parameter[1] != '=') continue;
    return QValue(parameter.substr(2)).value_or(0);
  }
  return 1;
}

std::string Number(uint64_t value) { return std::to_string(value); }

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

Exposed Expose(const Sample* sample, const ReadGrowth* growth, uint32_t processors, size_t top,
               std::vector<PathSeries> paths) {
  Exposed exposed;
  exposed.sample = sample;
  exposed.processors = processors;
  exposed.paths = std::move(paths);
  if (sample == nullptr || growth == nullptr) return exposed;
  std::vector<std::pair<int64_t, const ProcessRow*>> used;
  for (size_t i = 0; i < sample->processes.size() && i < growth->processes.size(); ++i) {
    const CpuTimeGrowth& process = growth->processes[i];
    if (process.Known() && process.growth > 0) {
      used.emplace_back(process.growth, &sample->processes[i]);
    }
  }
  const size_t rows = std::min(top, used.size());
  std::partial_sort(used.begin(), used.begin() + static_cast<ptrdiff_t>(rows), used.end(),
                    [](const auto& a, const auto& b) {
                      return a.first != b.first ? a.first > b.first : a.second->pid < b.second->pid;
                    });
  for (size_t i = 0; i < rows; ++i) exposed.busiest.push_back(*used[i].second);
  return exposed;
}

std::string MetricsText(const Exposed& exposed, Exposition format) {
  Writer out(format);
  const Sample* sample = exposed.sample;

  out.Family("tavrel_process_cpu_seconds", Type::kCounter, "seconds",
             "Processor time, kernel and user, used by the processes of each executable path "
             "since tavrel-top started; a process that ends keeps what it used. The path "
             "<other> holds every path without a series of its own.");
  for (const PathSeries& series : exposed.paths) {
    out.Value(PathLabel(series.path), Seconds(series.cpuTime));
  }

  out.Family("tavrel_system_cpu_percent", Type::kGauge, "percent",
             "CPU time in use on the whole machine over the module's last sampling interval "
             "(about a second), in percent of all of its processors (0 to 100).");
  if (sample != nullptr && sample->cpu) out.Value("", std::to_string(*sample->cpu));

  out.Family("tavrel_memory_load_percent", Type::kGauge, "percent",
             "Physical memory in use, in percent of all of it.");
  if (sample != nullptr && sample->memory) out.Value("", std::to_string(*sample->memory));

  out.Family("tavrel_processors", Type::kGauge, nullptr,
             "Processors of the machine, which the CPU percentages are shares of.");
  if (exposed.processors != 0) out.Value("", Number(exposed.processors));

  out.Family("tavrel_processes", Type::kGauge, nullptr, "Processes running.");
  if (sample != nullptr) out.Value("", Number(sample->processes.size()));

  out.Family("tavrel_process_cpu_percent", Type::kGauge, "percent",
             "CPU usage over the module's last sampling interval (about a second) of each of "
             "the processes that used the most processor time in it, in percent of all "
             "processors.");
  for (const ProcessRow& row : exposed.busiest) {
    out.Value("pid=\"" + Number(row.pid) + "\"," + PathLabel(row.path), Number(row.cpu));
  }

  out.Family("tavrel_executable_cpu_percent", Type::kGauge, "percent",
             "CPU usage of the processes of each executable path summed, over the module's "
             "last sampling interval (about a second), in percent of all processors, <other> "
             "as for the counter; rate(tavrel_process_cpu_seconds_total) is finer.");
  // A usage only once the module has its figures; the counters count from
  // the first read.
  if (sample != nullptr) {
    for (const PathSeries& series : exposed.paths) {
      out.Value(PathLabel(series.path), Number(series.cpuPercent));
    }
  }

  out.Family("tavrel_build", Type::kInfo, nullptr, "The version of tavrel-top.");
  out.Value("version=\"" TAVREL_VERSION_STRING "\"", "1");

  const SelfFigures& self = exposed.self;
  out.Family("process_cpu_seconds", Type::kCounter, "seconds",
             "Total user and system CPU time of tavrel-top, its module's thread included, in "
             "seconds.");
  if (self.cpuTime) out.Value("", Seconds(*self.cpuTime));
  out.Family("process_resident_memory_bytes", Type::kGauge, "bytes",
             "Resident memory size of tavrel-top in bytes.");
  if (self.residentBytes) out.Value("", Number(*self.residentBytes));
  out.Family("process_start_time_seconds", Type::kGauge, "seconds",
             "Start time of tavrel-top since the Unix epoch in seconds.");
  if (self.startTime) out.Value("", Seconds(*self.startTime));
  if (self.openFiles) {
    out.Family("process_open_fds", Type::kGauge, nullptr, "Open file descriptors of tavrel-top.");
    out.Value("", Number(*self.openFiles));
  }
  if (self.maxFiles) {
    out.Family("process_max_fds", Type::kGauge, nullptr,
               "The most file descriptors tavrel-top may open.");
    out.Value("", Number(*self.maxFiles));
  }
  return out.Text();
}

}  // namespace tavrel::top
