// Portable.
#include "tools/tavrel-top/report.h"

#include <algorithm>
#include <cstdio>

#include "tools/tavrel-top/format.h"

namespace tavrel::top {
namespace {

std::string Figure(const std::optional<int32_t>& value) {
  return value ? std::to_string(*value) : "null";
}

std::string Percent(const std::optional<int32_t>& value) {
  char text[16];
  if (value) {
    std::snprintf(text, sizeof text, "%3ld%%", static_cast<long>(*value));
  } else {
    std::snprintf(text, sizeof text, "  -%%");
  }
  return text;
}

std::string RowPrefix(const ProcessRow& row) {
  char text[32];
  std::snprintf(text, sizeof text, "%7lu %5lu  ", static_cast<unsigned long>(row.pid),
                static_cast<unsigned long>(row.cpu));
  return text;
}

// " of N processors", or nothing when the count is not known.
std::string OfProcessors(uint32_t processors) {
  if (processors == 0) return "";
  return " of " + std::to_string(processors) + (processors == 1 ? " processor" : " processors");
}

const char kColumns[] = "    PID  CPU%  PATH";

size_t Columns(const std::string& utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first `width` columns of a line.
std::string Cut(const std::string& utf8, size_t width) {
  size_t columns = 0;
  for (size_t at = 0; at < utf8.size(); ++at) {
    if ((static_cast<unsigned char>(utf8[at]) & 0xC0) != 0x80 && columns++ == width) {
      return utf8.substr(0, at);
    }
  }
  return utf8;
}

}  // namespace

Sample ReadSample(const ModuleApi& module, std::chrono::steady_clock::time_point at) {
  Sample sample;
  sample.at = at;
  // usage[1] stays as it was when the system cannot tell.
  constexpr int32_t kUnset = INT32_MIN;
  int32_t usage[2] = {0, kUnset};
  if (module.GetCpuMemoryUsage(usage) == 1) {
    sample.cpu = usage[0];
    if (usage[1] != kUnset) sample.memory = usage[1];
  }
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  if (module.GetProcessUsage(&array, &count) == 1 && array != nullptr) {
    sample.processes.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (int32_t i = 0; i < count; ++i) {
      char16_t path[TAVREL_IMAGE_PATH_LENGTH];
      std::copy(array[i].imagePath, array[i].imagePath + TAVREL_IMAGE_PATH_LENGTH, path);
      sample.processes.push_back({array[i].processId, array[i].cpuUsage,
                                  Utf16ToUtf8(path, TAVREL_IMAGE_PATH_LENGTH),
                                  array[i].lastCpuTime});
    }
    module.FreeProcessUsage(array);
  }
  return sample;
}

std::string Printable(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += '?';
    } else if (byte == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      out += '?';  // U+0080..U+009F
      ++i;
    } else {
      out += utf8[i];
    }
  }
  return out;
}

std::string JsonLine(const Sample& sample, size_t maxRows) {
  std::string out =
      "{\"cpu\":" + Figure(sample.cpu) + ",\"memory\":" + Figure(sample.memory) +
      ",\"processors\":" + (sample.processors ? std::to_string(sample.processors) : "null") +
      ",\"processCount\":" + std::to_string(sample.processes.size()) + ",\"processes\":[";
  const size_t rows = std::min(maxRows, sample.processes.size());
  for (size_t i = 0; i < rows; ++i) {
    const ProcessRow& row = sample.processes[i];
    if (i > 0) out += ',';
    out += "{\"pid\":" + std::to_string(row.pid) + ",\"cpu\":" + std::to_string(row.cpu) +
           ",\"path\":" + JsonString(row.path) + "}";
  }
  out += "]}\n";
  return out;
}

std::string PlainText(const Sample& sample, size_t maxRows) {
  std::string out = "cpu " + Percent(sample.cpu) + OfProcessors(sample.processors) +
                    "  memory " + Percent(sample.memory) +
                    "  processes " + std::to_string(sample.processes.size()) + "\n";
  out += kColumns;
  out += '\n';
  const size_t rows = std::min(maxRows, sample.processes.size());
  for (size_t i = 0; i < rows; ++i) {
    const ProcessRow& row = sample.processes[i];
    out += RowPrefix(row) + (row.path.empty() ? "-" : Printable(row.path)) + "\n";
  }
  out += '\n';
  return out;
}

std::vector<std::string> ScreenLines(const Sample* sample, size_t width, size_t height,
                                     size_t maxRows) {
  std::vector<std::string> lines;
  lines.push_back("tavrel-top   q or Ctrl-C to quit");
  if (sample == nullptr) {
    lines.push_back("waiting for the first sample\xE2\x80\xA6");
  } else {
    // "Memory  41% [" takes 13 columns, "]" one more.
    const size_t bar = width > 14 ? std::min<size_t>(width - 14, 30) : 0;
    lines.push_back("CPU    " + Percent(sample->cpu) + " " + Bar(sample->cpu.value_or(0), bar) +
                    OfProcessors(sample->processors));
    lines.push_back("Memory " + Percent(sample->memory) + " " +
                    Bar(sample->memory.value_or(0), bar));
    lines.push_back("Processes " + std::to_string(sample->processes.size()));
    lines.push_back("");
    lines.push_back(kColumns);
    const size_t fit = height > lines.size() ? height - lines.size() : 0;
    const size_t rows = std::min({maxRows, fit, sample->processes.size()});
    for (size_t i = 0; i < rows; ++i) {
      const ProcessRow& row = sample->processes[i];
      // Wider than the columns for a usage of more than five digits.
      const std::string prefix = RowPrefix(row);
      const size_t pathWidth = width > prefix.size() ? width - prefix.size() : 0;
      lines.push_back(prefix +
                      ShortenMiddle(row.path.empty() ? "-" : Printable(row.path), pathWidth));
    }
  }
  if (lines.size() > height) lines.resize(height);
  for (std::string& line : lines) {
    if (Columns(line) > width) line = Cut(line, width);
  }
  return lines;
}

}  // namespace tavrel::top
