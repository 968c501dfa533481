// tavrel-top's metrics text, checked line by line against the OpenMetrics
// text format's rules, the choice of format by Accept, and the request
// heads the server reads.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/tavrel-top/format.h"
#include "tools/tavrel-top/http.h"
#include "tools/tavrel-top/metrics.h"
#include "tools/tavrel-top/path_counters.h"
#include "tools/tavrel-top/serve.h"
#include "include/tavrel.h"

namespace tavrel::top {
namespace {

// ---- a reader of the text formats, as strict as their rules

bool IsValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                                : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if ((byte & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool IsName(const std::string& name, bool label) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                        (!label && c == ':');
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

struct Parsed {
  std::vector<std::string> errors;
  // family name -> (label name -> unescaped value) -> value
  std::map<std::string, std::map<std::map<std::string, std::string>, double>> series;
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> units;
};

// Reads text as OpenMetrics (openMetrics) or as the Prometheus text format
// 0.0.4, noting every rule a line breaks, with its number.
Parsed ReadExposition(const std::string& text, bool openMetrics) {
  Parsed out;
  const auto fail = [&out](size_t number, const std::string& why, const std::string& line) {
    out.errors.push_back("line " + std::to_string(number) + ": " + why + ": " + line);
  };
  if (!IsValidUtf8(text)) out.errors.push_back("not valid UTF-8");
  if (text.empty() || text.back() != '\n') out.errors.push_back("does not end with a newline");

  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  if (openMetrics && (lines.empty() || lines.back() != "# EOF")) {
    out.errors.push_back("the last line is not # EOF");
  }

  std::string family;              // the family being read
  std::set<std::string> finished;  // families left behind: never again
  bool familySamples = false;      // family has had a sample line
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const size_t number = n + 1;
    if (line == "# EOF") {
      if (!openMetrics) fail(number, "# EOF in the text format", line);
      if (n + 1 != lines.size()) fail(number, "# EOF before the end", line);
      continue;
    }
    if (line.empty()) {
      fail(number, "an empty line", line);
      continue;
    }
    if (line[0] == '#') {
      // # HELP|TYPE|UNIT name rest
      const size_t nameAt = line.find(' ', 2);
      const std::string keyword = line.substr(2, nameAt - 2);
      if (line.rfind("# ", 0) != 0 || nameAt == std::string::npos) {
        fail(number, "a malformed descriptor", line);
        continue;
      }
      const size_t restAt = line.find(' ', nameAt + 1);
      const std::string name = line.substr(nameAt + 1, restAt - nameAt - 1);
      const std::string rest = restAt == std::string::npos ? "" : line.substr(restAt + 1);
      if (!IsName(name, false)) fail(number, "a bad metric name", line);
      if (name != family) {
        if (!family.empty()) finished.insert(family);
        if (finished.count(name)) fail(number, "a family interleaved with another", line);
        family = name;
        familySamples = false;
      }
      if (familySamples) fail(number, "a descriptor after the family's samples", line);
      if (keyword == "TYPE") {
        if (out.types.count(name)) fail(number, "a second TYPE", line);
        out.types[name] = rest;
        const std::set<std::string> types = {"counter", "gauge", "histogram", "summary",
                                             "untyped", "unknown", "info", "stateset",
                                             "gaugehistogram"};
        if (!types.count(rest)) fail(number, "an unknown type", line);
        const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
        if (rest == "counter" && total != !openMetrics) {
          fail(number, openMetrics ? "a counter family named _total" : "a counter not named _total",
               line);
        }
      } else if (keyword == "UNIT") {
        if (!openMetrics) fail(number, "UNIT in the text format", line);
        out.units[name] = rest;
        if (name.size() <= rest.size() + 1 ||
            name.compare(name.size() - rest.size() - 1, std::string::npos, "_" + rest) != 0) {
          fail(number, "a name that does not end with its unit", line);
        }
      } else if (keyword == "HELP") {
        for (size_t i = 0; i < rest.size(); ++i) {
          if (rest[i] != '\\') continue;
          const char next = i + 1 < rest.size() ? rest[++i] : '\0';
          if (next != '\\' && next != 'n' && !(openMetrics && next == '"')) {
            fail(number, "a bad escape in HELP", line);
          }
        }
      } else {
        fail(number, "an unknown descriptor " + keyword, line);
      }
      continue;
    }

    // name{label="value",...} value
    size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    const std::string name = line.substr(0, at);
    if (!IsName(name, false)) fail(number, "a bad metric name", line);
    // In OpenMetrics a counter's samples end in _total and an info's in
    // _info, which their family's name leaves out.
    const auto type = out.types.find(family);
    const std::string suffix =
        !openMetrics || type == out.types.end() ? ""
        : type->second == "counter"             ? "_total"
        : type->second == "info"                ? "_info"
                                                : "";
    if (name != family + suffix) {
      fail(number, "a sample outside its family's descriptors", line);
      if (!family.empty()) finished.insert(family);
      family = name;
    }
    if (out.types.count(family) == 0) fail(number, "a sample without TYPE", line);
    familySamples = true;
    std::map<std::string, std::string> labels;
    if (at < line.size() && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        const size_t equals = line.find('=', at);
        if (equals == std::string::npos || equals + 1 >= line.size() || line[equals + 1] != '"') {
          fail(number, "a malformed label", line);
          break;
        }
        const std::string labelName = line.substr(at, equals - at);
        if (!IsName(labelName, true)) fail(number, "a bad label name", line);
        std::string value;
        size_t i = equals + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] != '\\') {
            value += line[i];
            continue;
          }
          const char next = i + 1 < line.size() ? line[++i] : '\0';
          if (next == '\\' || next == '"') {
            value += next;
          } else if (next == 'n') {
            value += '\n';
          } else {
            fail(number, "a bad escape in a label value", line);
          }
        }
        if (i >= line.size()) {
          fail(number, "an unended label value", line);
          break;
        }
        if (!labels.emplace(labelName, value).second) fail(number, "a label twice", line);
        at = i + 1;
        if (at < line.size() && line[at] == ',') ++at;
      }
      if (at >= line.size()) {
        fail(number, "an unended label set", line);
        continue;
      }
      ++at;  // '}'
    }
    if (at >= line.size() || line[at] != ' ') {
      fail(number, "no space before the value", line);
      continue;
    }
    const std::string valueText = line.substr(at + 1);
    char* end = nullptr;
    const double value = std::strtod(valueText.c_str(), &end);
    if (valueText.empty() || *end != '\0') fail(number, "a bad value", line);
    if (!out.series[name].emplace(labels, value).second) {
      fail(number, "a label set twice in one family", line);
    }
  }
  return out;
}

std::string Errors(const Parsed& parsed) {
  std::string all;
  for (const std::string& error : parsed.errors) all += error + "\n";
  return all;
}

// ---- the formats

using Labels = std::map<std::string, std::string>;

// Each family and its type as the format names them.
std::map<std::string, std::string> ExpectedTypes(bool openMetrics) {
  std::map<std::string, std::string> types = {
      {"tavrel_system_cpu_percent", "gauge"},     {"tavrel_memory_load_percent", "gauge"},
      {"tavrel_processors", "gauge"},             {"tavrel_processes", "gauge"},
      {"tavrel_process_cpu_percent", "gauge"},    {"tavrel_executable_cpu_percent", "gauge"},
      {"process_resident_memory_bytes", "gauge"}, {"process_start_time_seconds", "gauge"},
      {"process_open_fds", "gauge"},              {"process_max_fds", "gauge"}};
  if (openMetrics) {
    types["tavrel_build"] = "info";
    types["process_cpu_seconds"] = "counter";
    types["tavrel_process_cpu_seconds"] = "counter";
  } else {
    types["tavrel_build_info"] = "gauge";
    types["process_cpu_seconds_total"] = "counter";
    types["tavrel_process_cpu_seconds_total"] = "counter";
  }
  return types;
}

struct MetricsCase {
  const char* name;
  std::vector<std::pair<uint32_t, std::u16string>> processes;  // cpu, path; pids from 10
  // path label (UTF-8) -> the summed usage expected
  std::map<std::string, double> byPath;
};

TEST(MetricsText, EveryFormatFollowsItsRulesLineByLine) {
  const MetricsCase cases[] = {
      {"no process", {}, {}},
      {"quotes and backslashes",
       {{7, u"C:\\Program Files\\\"quoted\"\\a.exe"}, {2, u"C:\\Program Files\\\"quoted\"\\a.exe"}},
       {{"C:\\Program Files\\\"quoted\"\\a.exe", 9}}},
      {"newlines", {{3, u"/tmp/line\nbreak\r\n"}, {1, u"\n"}}, {{"/tmp/line\nbreak\r\n", 3}, {"\n", 1}}},
      {"non-ASCII",
       {{5, u"/opt/caf\u00e9/\u65e5\u672c/\xD83D\xDE00.bin"}, {0, u"/usr/bin/\u00e9"}},
       {{"/opt/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.bin", 5},
        {"/usr/bin/\xC3\xA9", 0}}},
      // Two paths that differ only in their lone surrogates are one path.
      {"lone surrogates",
       {{4, u"/tmp/\xD800x"}, {6, u"/tmp/\xDBFFx"}, {1, u"/tmp/\xDC00"}},
       {{"/tmp/\xEF\xBF\xBDx", 10}, {"/tmp/\xEF\xBF\xBD", 1}}},
      {"no path and a usage beyond 32 bits signed",
       {{0xFFFFFFFFu, u""}, {0xFFFFFFFFu, u""}}, {{"", 2.0 * 0xFFFFFFFFu}}},
  };
  for (const auto& c : cases) {
    Sample sample;
    sample.cpu = 37;
    sample.memory = 41;
    sample.processors = 8;
    // Process i has used i + 1 seconds so far, and in the last interval as
    // many 100-ns units as its usage reads.
    ReadGrowth growth;
    std::map<std::string, double> secondsByPath;
    for (size_t i = 0; i < c.processes.size(); ++i) {
      const int64_t seconds = static_cast<int64_t>(i) + 1;
      sample.processes.push_back({static_cast<uint32_t>(10 + i), c.processes[i].first,
                                  Utf16ToUtf8(c.processes[i].second.c_str(), SIZE_MAX),
                                  seconds * 10'000'000});
      growth.processes.push_back({CpuTimeGrowth::Status::kKnown, c.processes[i].first});
      secondsByPath[sample.processes.back().path] += static_cast<double>(seconds);
    }
    // The paths as the counters make them of a read after the first, which
    // held each process at half its time.
    Sample firstRead = sample;
    for (ProcessRow& row : firstRead.processes) row.cpuTime /= 2;
    PathCounters counters(200);
    counters.Add(firstRead, GrowthBetween(nullptr, firstRead));
    counters.Add(sample, GrowthBetween(&firstRead, sample));
    for (const Exposition format : {Exposition::kOpenMetrics, Exposition::kPrometheusText}) {
      const bool openMetrics = format == Exposition::kOpenMetrics;
      const std::string where = std::string(c.name) + (openMetrics ? " (OpenMetrics)" : " (0.0.4)");
      for (const size_t top : {size_t{20}, size_t{1}, size_t{0}}) {
        Exposed exposed = Expose(&sample, &growth, 8, top, counters.Series());
        exposed.self = {123456789, 4096, 17000000000000001, 7, 1024};
        const std::string text = MetricsText(exposed, format);
        const Parsed parsed = ReadExposition(text, openMetrics);
        EXPECT_TRUE(parsed.errors.empty()) << where << "\n" << Errors(parsed) << text;
        EXPECT_EQ(parsed.types, ExpectedTypes(openMetrics)) << where;
        if (openMetrics) {
          EXPECT_EQ(parsed.units.at("tavrel_system_cpu_percent"), "percent");
          EXPECT_EQ(parsed.units.at("tavrel_executable_cpu_percent"), "percent");
          EXPECT_EQ(parsed.units.at("process_cpu_seconds"), "seconds");
          EXPECT_EQ(parsed.units.at("tavrel_process_cpu_seconds"), "seconds");
        }
        auto series = parsed.series;
        EXPECT_EQ(series["tavrel_system_cpu_percent"], (std::map<Labels, double>{{{}, 37}}));
        EXPECT_EQ(series["tavrel_memory_load_percent"], (std::map<Labels, double>{{{}, 41}}));
        EXPECT_EQ(series["tavrel_processors"], (std::map<Labels, double>{{{}, 8}}));
        EXPECT_EQ(series["tavrel_processes"],
                  (std::map<Labels, double>{{{}, double(c.processes.size())}}));
        // The busiest one by one, of those that used time, the most first
        // (ties by id), the labels reading back as the paths.
        std::vector<ProcessRow> used;
        for (const ProcessRow& row : sample.processes) {
          if (row.cpu != 0) used.push_back(row);
        }
        std::stable_sort(used.begin(), used.end(),
                         [](const ProcessRow& a, const ProcessRow& b) { return a.cpu > b.cpu; });
        std::map<Labels, double> busiest;
        for (size_t i = 0; i < std::min(top, used.size()); ++i) {
          busiest[{{"pid", std::to_string(used[i].pid)}, {"path", used[i].path}}] = used[i].cpu;
        }
        EXPECT_EQ(series["tavrel_process_cpu_percent"], busiest) << where;
        // Every path, with what its processes used since the first read,
        // and <other>, with nothing.
        std::map<Labels, double> byPath = {{{{"path", "<other>"}}, 0}};
        std::map<Labels, double> seconds = {{{{"path", "<other>"}}, 0}};
        for (const auto& [path, cpu] : c.byPath) {
          byPath[{{"path", path}}] = cpu;
          seconds[{{"path", path}}] = secondsByPath.at(path) / 2;
        }
        EXPECT_EQ(series["tavrel_executable_cpu_percent"], byPath) << where;
        EXPECT_EQ(series["tavrel_process_cpu_seconds_total"], seconds) << where;
        EXPECT_EQ(series["tavrel_build_info"],
                  (std::map<Labels, double>{{{{"version", TAVREL_VERSION_STRING}}, 1}}));
        EXPECT_EQ(series["process_cpu_seconds_total"],
                  (std::map<Labels, double>{{{}, 12.3456789}}));
        EXPECT_EQ(series["process_resident_memory_bytes"], (std::map<Labels, double>{{{}, 4096}}));
        EXPECT_EQ(series["process_start_time_seconds"],
                  (std::map<Labels, double>{{{}, 1700000000.0000001}}));
        EXPECT_EQ(series["process_open_fds"], (std::map<Labels, double>{{{}, 7}}));
        EXPECT_EQ(series["process_max_fds"], (std::map<Labels, double>{{{}, 1024}}));
      }
    }
  }
}

TEST(MetricsText, BeforeTheFirstSampleAndWithoutFigures) {
  for (const Exposition format : {Exposition::kOpenMetrics, Exposition::kPrometheusText}) {
    const bool openMetrics = format == Exposition::kOpenMetrics;
    // Nothing known but the processors; Windows has no descriptors to count.
    Parsed parsed =
        ReadExposition(MetricsText(Expose(nullptr, nullptr, 4, 20, {}), format), openMetrics);
    EXPECT_TRUE(parsed.errors.empty()) << Errors(parsed);
    std::map<std::string, std::string> types = ExpectedTypes(openMetrics);
    types.erase("process_open_fds");
    types.erase("process_max_fds");
    EXPECT_EQ(parsed.types, types);
    EXPECT_EQ(parsed.series.size(), 2u);
    EXPECT_EQ(parsed.series["tavrel_processors"], (std::map<Labels, double>{{{}, 4}}));
    EXPECT_EQ(parsed.series.count("tavrel_build_info"), 1u);
    // The counters, read before the module's figures: no usage beside them.
    parsed = ReadExposition(
        MetricsText(Expose(nullptr, nullptr, 4, 20, {{"/bin/sh", 0, 0}, {"<other>", 0, 0}}),
                    format),
        openMetrics);
    EXPECT_TRUE(parsed.errors.empty()) << Errors(parsed);
    EXPECT_EQ(parsed.series["tavrel_process_cpu_seconds_total"],
              (std::map<Labels, double>{{{{"path", "/bin/sh"}}, 0}, {{{"path", "<other>"}}, 0}}));
    EXPECT_EQ(parsed.series.count("tavrel_executable_cpu_percent"), 0u);

    // A figure the module could not give, and a processor count not known.
    Sample sample;
    sample.processes.push_back({1, 0, "/sbin/init"});
    const ReadGrowth growth = GrowthBetween(nullptr, sample);
    parsed = ReadExposition(MetricsText(Expose(&sample, &growth, 0, 20, {}), format), openMetrics);
    EXPECT_TRUE(parsed.errors.empty()) << Errors(parsed);
    EXPECT_EQ(parsed.series.count("tavrel_system_cpu_percent"), 0u);
    EXPECT_EQ(parsed.series.count("tavrel_memory_load_percent"), 0u);
    EXPECT_EQ(parsed.series.count("tavrel_processors"), 0u);
    EXPECT_EQ(parsed.series["tavrel_processes"], (std::map<Labels, double>{{{}, 1}}));
  }
}

// The text format 0.0.4 of an OpenMetrics text: no UNIT lines and no # EOF,
// and its counter and info families named by their samples, an info a gauge.
std::string AsPrometheusText(const std::string& openMetrics) {
  std::string text;
  for (size_t start = 0; start < openMetrics.size();) {
    const size_t next = openMetrics.find('\n', start) + 1;
    std::string line = openMetrics.substr(start, next - start);
    start = next;
    if (line.rfind("# UNIT ", 0) == 0 || line == "# EOF\n") continue;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"# TYPE tavrel_build info", "# TYPE tavrel_build_info gauge"},
             {"# HELP tavrel_build ", "# HELP tavrel_build_info "},
             {"# TYPE process_cpu_seconds ", "# TYPE process_cpu_seconds_total "},
             {"# HELP process_cpu_seconds ", "# HELP process_cpu_seconds_total "},
             {"# TYPE tavrel_process_cpu_seconds ", "# TYPE tavrel_process_cpu_seconds_total "},
             {"# HELP tavrel_process_cpu_seconds ", "# HELP tavrel_process_cpu_seconds_total "}}) {
      if (line.rfind(from, 0) == 0) line = to + line.substr(from.size());
    }
    text += line;
  }
  return text;
}

TEST(MetricsText, TheTextOfOneSample) {
  Sample sample;
  sample.cpu = 3;
  sample.memory = 50;
  sample.processes = {{42, 2, "/usr/bin/a \"b\"\\\n"}, {7, 1, "/bin/sh"}, {8, 0, "/bin/sh"}};
  ReadGrowth growth;
  growth.processes = {{CpuTimeGrowth::Status::kKnown, 200000},
                      {CpuTimeGrowth::Status::kKnown, 100000},
                      {CpuTimeGrowth::Status::kKnown, 0}};
  Exposed exposed = Expose(&sample, &growth, 2, 2,
                           {{"/bin/sh", 25000000, 1}, {"/usr/bin/a \"b\"\\\n", 12345678, 2},
                            {"<other>", 0, 0}});
  exposed.self.cpuTime = 15000000;
  exposed.self.residentBytes = 8192;
  exposed.self.startTime = 17000000002500000;
  const std::string openMetrics =
      "# HELP tavrel_process_cpu_seconds Processor time, kernel and user, used by the processes "
      "of each executable path since tavrel-top started; a process that ends keeps what it "
      "used. The path <other> holds every path without a series of its own.\n"
      "# TYPE tavrel_process_cpu_seconds counter\n"
      "# UNIT tavrel_process_cpu_seconds seconds\n"
      "tavrel_process_cpu_seconds_total{path=\"/bin/sh\"} 2.5\n"
      "tavrel_process_cpu_seconds_total{path=\"/usr/bin/a \\\"b\\\"\\\\\\n\"} 1.2345678\n"
      "tavrel_process_cpu_seconds_total{path=\"<other>\"} 0\n"
      "# HELP tavrel_system_cpu_percent CPU time in use on the whole machine over the module's "
      "last sampling interval (about a second), in percent of all of its processors (0 to "
      "100).\n"
      "# TYPE tavrel_system_cpu_percent gauge\n"
      "# UNIT tavrel_system_cpu_percent percent\n"
      "tavrel_system_cpu_percent 3\n"
      "# HELP tavrel_memory_load_percent Physical memory in use, in percent of all of it.\n"
      "# TYPE tavrel_memory_load_percent gauge\n"
      "# UNIT tavrel_memory_load_percent percent\n"
      "tavrel_memory_load_percent 50\n"
      "# HELP tavrel_processors Processors of the machine, which the CPU percentages are "
      "shares of.\n"
      "# TYPE tavrel_processors gauge\n"
      "tavrel_processors 2\n"
      "# HELP tavrel_processes Processes running.\n"
      "# TYPE tavrel_processes gauge\n"
      "tavrel_processes 3\n"
      "# HELP tavrel_process_cpu_percent CPU usage over the module's last sampling interval "
      "(about a second) of each of the processes that used the most processor time in it, in "
      "percent of all processors.\n"
      "# TYPE tavrel_process_cpu_percent gauge\n"
      "# UNIT tavrel_process_cpu_percent percent\n"
      "tavrel_process_cpu_percent{pid=\"42\",path=\"/usr/bin/a \\\"b\\\"\\\\\\n\"} 2\n"
      "tavrel_process_cpu_percent{pid=\"7\",path=\"/bin/sh\"} 1\n"
      "# HELP tavrel_executable_cpu_percent CPU usage of the processes of each executable path "
      "summed, over the module's last sampling interval (about a second), in percent of all "
      "processors, <other> as for the counter; rate(tavrel_process_cpu_seconds_total) is "
      "finer.\n"
      "# TYPE tavrel_executable_cpu_percent gauge\n"
      "# UNIT tavrel_executable_cpu_percent percent\n"
      "tavrel_executable_cpu_percent{path=\"/bin/sh\"} 1\n"
      "tavrel_executable_cpu_percent{path=\"/usr/bin/a \\\"b\\\"\\\\\\n\"} 2\n"
      "tavrel_executable_cpu_percent{path=\"<other>\"} 0\n"
      "# HELP tavrel_build The version of tavrel-top.\n"
      "# TYPE tavrel_build info\n"
      "tavrel_build_info{version=\"" TAVREL_VERSION_STRING "\"} 1\n"
      "# HELP process_cpu_seconds Total user and system CPU time of tavrel-top, its module's "
      "thread included, in seconds.\n"
      "# TYPE process_cpu_seconds counter\n"
      "# UNIT process_cpu_seconds seconds\n"
      "process_cpu_seconds_total 1.5\n"
      "# HELP process_resident_memory_bytes Resident memory size of tavrel-top in bytes.\n"
      "# TYPE process_resident_memory_bytes gauge\n"
      "# UNIT process_resident_memory_bytes bytes\n"
      "process_resident_memory_bytes 8192\n"
      "# HELP process_start_time_seconds Start time of tavrel-top since the Unix epoch in "
      "seconds.\n"
      "# TYPE process_start_time_seconds gauge\n"
      "# UNIT process_start_time_seconds seconds\n"
      "process_start_time_seconds 1700000000.25\n"
      "# EOF\n";
  EXPECT_EQ(MetricsText(exposed, Exposition::kOpenMetrics), openMetrics);
  EXPECT_EQ(MetricsText(exposed, Exposition::kPrometheusText), AsPrometheusText(openMetrics));
}

TEST(Seconds, HundredNanosecondUnitsAsAnExactDecimal) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"}, {1, "0.0000001"}, {10000000, "1"}, {15000000, "1.5"}, {123456789, "12.3456789"},
      {10000001, "1.0000001"}, {UINT64_MAX, "1844674407370.9551615"}};
  for (const auto& [ticks, text] : cases) EXPECT_EQ(Seconds(ticks), text) << ticks;
}

TEST(LabelValue, EscapesBackslashQuoteAndLineFeedOnly) {
  EXPECT_EQ(LabelValue(""), "");
  EXPECT_EQ(LabelValue("a\\b\"c\nd\re\tf"), "a\\\\b\\\"c\\nd\re\tf");
  EXPECT_EQ(LabelValue("caf\xC3\xA9 \xEF\xBF\xBD"), "caf\xC3\xA9 \xEF\xBF\xBD");
}

TEST(ChooseExposition, TheHeavierOfTheTwoFormatsOpenMetricsOnATie) {
  const std::pair<const char*, Exposition> cases[] = {
      {"", Exposition::kOpenMetrics},
      {"*/*", Exposition::kOpenMetrics},
      {"application/json", Exposition::kOpenMetrics},
      // Prometheus' own.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Exposition::kOpenMetrics},
      {"text/plain;version=0.0.4;q=0.9,*/*;q=0.1", Exposition::kPrometheusText},
      {"text/plain", Exposition::kPrometheusText},
      {"TEXT/PLAIN; Q=1", Exposition::kPrometheusText},
      {"text/*;q=0.5, application/openmetrics-text;q=0.4", Exposition::kPrometheusText},
      {"text/plain;q=0.5, application/*", Exposition::kOpenMetrics},
      {"text/plain;q=0, */*", Exposition::kOpenMetrics},
      {"application/openmetrics-text;q=0, text/plain;q=0.1", Exposition::kPrometheusText},
      {"text/plain;q=bogus, application/openmetrics-text;q=0.1", Exposition::kOpenMetrics},
      // A weight is a qvalue as HTTP writes one, or it weighs nothing: no
      // hexadecimal, exponent, sign, leading point, fourth decimal, space
      // or value above 1, each of which a number parser would take.
      {"text/plain;q=0x1p0, application/openmetrics-text;q=0.5", Exposition::kOpenMetrics},
      {"text/plain;q=1e0, application/openmetrics-text;q=0.5", Exposition::kOpenMetrics},
      {"text/plain;q=+0.9, application/openmetrics-text;q=0.5", Exposition::kOpenMetrics},
      {"text/plain;q=.9, application/openmetrics-text;q=0.5", Exposition::kOpenMetrics},
      {"text/plain;q=0.9999, application/openmetrics-text;q=0.5", Exposition::kOpenMetrics},
      {"text/plain;q= 0.9, application/openmetrics-text;q=0.5", Exposition::kOpenMetrics},
      {"text/plain;q=1.001, application/openmetrics-text;q=0.5", Exposition::kOpenMetrics},
      {"text/plain;q=inf, application/openmetrics-text;q=0.5", Exposition::kOpenMetrics},
      {"text/plain;q=1., application/openmetrics-text;q=0.999", Exposition::kPrometheusText},
      {"text/plain;q=1.000, application/openmetrics-text;q=0.999", Exposition::kPrometheusText},
      {"text/plain;Q=0.501, application/openmetrics-text;q=0.5", Exposition::kPrometheusText},
      {"text/plain ; version=0.0.4 ; q=0.2 , application/openmetrics-text ; q=0.1",
       Exposition::kPrometheusText},
  };
  for (const auto& [accept, expected] : cases) {
    EXPECT_EQ(ChooseExposition(accept), expected) << accept;
  }
  EXPECT_STREQ(ContentType(Exposition::kOpenMetrics),
               "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_STREQ(ContentType(Exposition::kPrometheusText),
               "text/plain; version=0.0.4; charset=utf-8");
}

// ---- request heads

struct HeadCase {
  std::string received;
  HeadState state;
  std::string method;
  std::string path;
  std::string accept;
};

TEST(ParseRequestHead, ReadsTheRequestLineAndAcceptUpToTheEmptyLine) {
  const std::string big(kMaxRequestHead, 'a');
  // A whole head of `size` bytes, its empty line included.
  const auto headOf = [](size_t size) {
    const std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\nX: ";
    return start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
  };
  const HeadCase cases[] = {
      // 8 KiB is allowed; a byte more is not.
      {headOf(kMaxRequestHead), HeadState::kComplete, "GET", "/metrics", ""},
      {headOf(kMaxRequestHead) + "body", HeadState::kComplete, "GET", "/metrics", ""},
      {headOf(kMaxRequestHead + 1), HeadState::kTooLarge, "", "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n", HeadState::kComplete,
       "GET", "/metrics", "text/plain"},
      {"GET /metrics?x=1 HTTP/1.0\n\n", HeadState::kComplete, "GET", "/metrics", ""},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", HeadState::kComplete,
       "POST", "/metrics", ""},
      {"GET / HTTP/1.1\r\naccept:a/b\r\nHost: x\r\nACCEPT: \t c/d\r\n\r\n", HeadState::kComplete,
       "GET", "/", "a/b,c/d"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", HeadState::kIncomplete, "", "", ""},
      {"", HeadState::kIncomplete, "", "", ""},
      {"GET /metrics HTTP/1.1\r\nX: " + big, HeadState::kTooLarge, "", "", ""},
      {big, HeadState::kTooLarge, "", "", ""},
      {"GET /metrics HTTP/1.1\r\nX: " + big + "\r\n\r\n", HeadState::kTooLarge, "", "", ""},
      {"GET /metrics\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"GET  /metrics HTTP/1.1\r\n\r\n", HeadState::kMalformed, "", "", ""},
      // The version: HTTP/DIGIT.DIGIT; of another major version, 505.
      {"GET /metrics HTTP/2.0\r\n\r\n", HeadState::kVersionUnsupported, "", "", ""},
      {"GET /metrics HTTP/0.9\r\nHost: x\r\n\r\n", HeadState::kVersionUnsupported, "", "", ""},
      {"GET /metrics HTTP/1.x\r\nHost: x\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"GET /metrics http/1.1\r\nHost: x\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"GET /metrics HTTP/1.2\r\nHost: x\r\n\r\n", HeadState::kComplete, "GET", "/metrics", ""},
      // HTTP/1.1 names its host once; HTTP/1.0 need not.
      {"GET /metrics HTTP/1.1\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n", HeadState::kComplete, "GET", "/metrics", ""},
      // A header line is a field: a name, no whitespace before the colon,
      // not folded onto the line before.
      {"GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: a/b\r\n c/d\r\n\r\n", HeadState::kMalformed,
       "", "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n: x\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"G(T /metrics HTTP/1.1\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"\x16\x03\x01\x02\x01\xfc\x03\x03\n\n", HeadState::kMalformed, "", "", ""},
      // The absolute form: the path alone, "/" when there is none.
      {"GET http://127.0.0.1:9464/metrics?x HTTP/1.1\r\nHost: x\r\n\r\n", HeadState::kComplete,
       "GET", "/metrics", ""},
      {"GET HTTPS://host/metrics HTTP/1.0\r\n\r\n", HeadState::kComplete, "GET", "/metrics", ""},
      {"GET http://host HTTP/1.0\r\n\r\n", HeadState::kComplete, "GET", "/", ""},
      {"GET http://host?x=1 HTTP/1.0\r\n\r\n", HeadState::kComplete, "GET", "/", ""},
      {"GET http:///metrics HTTP/1.0\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"GET ftp://host/metrics HTTP/1.0\r\n\r\n", HeadState::kComplete, "GET",
       "ftp://host/metrics", ""},
      // Empty lines before the request line are skipped.
      {"\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", HeadState::kComplete, "GET", "/metrics",
       ""},
      {"\r\n\n\r\nGET /metrics HTTP/1.0\n\n", HeadState::kComplete, "GET", "/metrics", ""},
      {"\r\n", HeadState::kIncomplete, "", "", ""},
      {std::string(kMaxRequestHead, '\n'), HeadState::kTooLarge, "", "", ""},
      // A CR that ends no line is refused as soon as it is seen, also before
      // the head's end; one at the end of what came may be followed by LF.
      {"GET /metrics HTTP/1.1\rHost: x\r\r", HeadState::kMalformed, "", "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\rAccept: y", HeadState::kMalformed, "", "", ""},
      {"\r\rGET /metrics HTTP/1.1\r\n\r\n", HeadState::kMalformed, "", "", ""},
      {"GET /metrics HTTP/1.1\r", HeadState::kIncomplete, "", "", ""},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = "unchanged";
    const std::string shown = c.received.substr(0, 40);
    ASSERT_EQ(ParseRequestHead(c.received, &request), c.state) << shown;
    if (c.state != HeadState::kComplete) {
      EXPECT_EQ(request.method, "unchanged") << shown;
      continue;
    }
    EXPECT_EQ(request.method, c.method) << shown;
    EXPECT_EQ(request.path, c.path) << shown;
    EXPECT_EQ(request.accept, c.accept) << shown;
  }
}

TEST(Response, StatusHeadersAndBody) {
  EXPECT_EQ(Response(200, "text/plain", "", "ab"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nab");
  // HEAD: the same head, the length of the body it leaves out.
  EXPECT_EQ(Response(200, "text/plain", "", "ab", false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(ErrorResponse(405),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 19\r\nConnection: close\r\nAllow: GET, HEAD\r\n\r\n"
            "Method Not Allowed\n");
  for (const int status : {400, 404, 431}) {
    EXPECT_EQ(ErrorResponse(status).rfind("HTTP/1.1 " + std::to_string(status) + " ", 0), 0u);
  }
}

// ---- the connections a server holds

TEST(ConnectionTable, WhichConnectionGivesWayToANewcomer) {
  struct Held {
    int id;
    std::chrono::steady_clock::time_point since;
  };
  using Table = ConnectionTable<Held>;
  using std::chrono::milliseconds;
  const std::chrono::steady_clock::time_point t0{};
  const auto ids = [](const Table::List& list) {
    std::vector<int> out;
    for (const Held& held : list) out.push_back(held.id);
    return out;
  };
  // The first of `from` enters `to` at `at`, as the server moves it.
  const auto move = [](Table::List& from, Table::List& to, std::chrono::steady_clock::time_point at) {
    to.splice(to.end(), from, from.begin());
    to.back().since = at;
  };
  const auto admit = [](Table& table, int id, std::chrono::steady_clock::time_point at) {
    const std::optional<Held> out = table.Admit(Held{id, {}}, at);
    return out ? out->id : 0;
  };
  Table table(4);
  for (int id = 1; id <= 4; ++id) EXPECT_EQ(admit(table, id, t0), 0) << id;
  // Full, every connection still reading: the oldest gives way, each time.
  EXPECT_EQ(admit(table, 5, t0), 1);
  EXPECT_EQ(admit(table, 6, t0), 2);
  EXPECT_EQ(ids(table.reading), (std::vector<int>{3, 4, 5, 6}));

  // One found late goes before any older one still reading.
  move(table.reading, table.writing, t0);    // 3, being answered
  move(table.reading, table.lingering, t0);  // 4, answered
  move(table.reading, table.late, t0);       // 5
  EXPECT_EQ(admit(table, 7, t0), 5);
  // Answered just now, or sending its answer: the oldest reading goes.
  EXPECT_EQ(admit(table, 8, t0 + kLingerKept - milliseconds(1)), 6);
  // Answered kLingerKept ago: it goes before those reading.
  EXPECT_EQ(admit(table, 9, t0 + kLingerKept), 4);
  EXPECT_EQ(ids(table.reading), (std::vector<int>{7, 8, 9}));
  // Being answered and taking nothing of it for kStalledAfter: the same;
  // one that sent something since does not.
  const auto t1 = t0 + kStalledAfter;
  table.writing.front().since = t0 + milliseconds(1);
  EXPECT_EQ(admit(table, 10, t1), 7);
  table.writing.front().since = t0;
  EXPECT_EQ(admit(table, 11, t1), 3);
  EXPECT_EQ(ids(table.reading), (std::vector<int>{8, 9, 10, 11}));

  // None reading: one answered gives way, however recently.
  move(table.reading, table.lingering, t1);  // 8
  move(table.reading, table.writing, t1);    // 9
  move(table.reading, table.writing, t1);    // 10
  move(table.reading, table.writing, t1);    // 11
  EXPECT_EQ(admit(table, 12, t1), 8);
  move(table.reading, table.writing, t1);  // 12
  // Every connection being answered, none stalled: the newcomer is refused,
  // until the one that sent last longest ago has stalled.
  EXPECT_EQ(admit(table, 13, t1 + kStalledAfter - milliseconds(1)), 13);
  EXPECT_EQ(admit(table, 14, t1 + kStalledAfter), 9);
  EXPECT_EQ(ids(table.writing), (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(ids(table.reading), (std::vector<int>{14}));
  EXPECT_EQ(table.reading.front().since, t1 + kStalledAfter);
  EXPECT_EQ(table.size(), 4u);
}

}  // namespace
}  // namespace tavrel::top
