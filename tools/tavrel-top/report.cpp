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

// 100-ns units as seconds, exactly: "12.3456789", "0.01", "7".
std::string SecondsText(int64_t units) {
  return units < 0 ? "-" + Seconds(0 - static_cast<uint64_t>(units))
                   : Seconds(static_cast<uint64_t>(units));
}

// Every row, busiest first, in the unit asked.
RowChoice ByCpu(ShareUnit unit) {
  RowChoice choice;
  choice.unit = unit;
  return choice;
}

}  // namespace

const char kColumnHeading[] = "    PID   CPU%  PATH";

std::string PercentText(const std::optional<int32_t>& value) {
  char text[16];
  if (value) {
    std::snprintf(text, sizeof text, "%3ld%%", static_cast<long>(*value));
  } else {
    std::snprintf(text, sizeof text, "  -%%");
  }
  return text;
}

std::string OfProcessors(uint32_t processors) {
  if (processors == 0) return "";
  return " of " + std::to_string(processors) + (processors == 1 ? " processor" : " processors");
}

std::string ShareUnitText(ShareUnit unit, uint32_t processors) {
  // On one processor the two units are one.
  if (unit == ShareUnit::kProcessor || processors == 1) return "CPU% of one processor";
  if (processors == 0) return "CPU% of all processors";
  return "CPU% of all " + std::to_string(processors) + " processors";
}

std::string RowPrefix(const RankedRow& row) {
  char text[48];
  // Wider than the columns for a share of more than six characters.
  std::snprintf(text, sizeof text, "%7lu %6s  ", static_cast<unsigned long>(row.row->pid),
                ShareText(row.share).c_str());
  return text;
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

std::string JsonLine(const Reading& reading, ShareUnit unit, size_t maxRows) {
  const Sample& sample = reading.sample;
  std::string out = "{\"time\":\"" + Rfc3339Utc(sample.time) + "\",\"cpu\":" + Figure(sample.cpu) +
                    ",\"memory\":" + Figure(sample.memory) + ",\"processors\":" +
                    (sample.processors ? std::to_string(sample.processors) : "null") +
                    ",\"shareOf\":\"" + (unit == ShareUnit::kProcessor ? "processor" : "machine") +
                    "\",\"processCount\":" + std::to_string(sample.processes.size()) +
                    ",\"processes\":[";
  const std::vector<RankedRow> rows = RankRows(reading, ByCpu(unit));
  for (size_t i = 0; i < std::min(maxRows, rows.size()); ++i) {
    const ProcessRow& row = *rows[i].row;
    if (i > 0) out += ',';
    out += "{\"pid\":" + std::to_string(row.pid) + ",\"cpu\":" + std::to_string(row.cpu) +
           ",\"share\":" + (rows[i].share ? ShareText(rows[i].share) : "null") +
           ",\"cpuSeconds\":" + SecondsText(row.cpuTime) + ",\"path\":" + JsonString(row.path) +
           "}";
  }
  out += "]}\n";
  return out;
}

std::string PlainText(const Reading& reading, ShareUnit unit, size_t maxRows) {
  const Sample& sample = reading.sample;
  std::string out = "cpu " + PercentText(sample.cpu) + OfProcessors(sample.processors) +
                    "  memory " + PercentText(sample.memory) + "  processes " +
                    std::to_string(sample.processes.size()) + "  " +
                    ShareUnitText(unit, sample.processors) + "\n";
  out += kColumnHeading;
  out += '\n';
  const std::vector<RankedRow> rows = RankRows(reading, ByCpu(unit));
  for (size_t i = 0; i < std::min(maxRows, rows.size()); ++i) {
    const ProcessRow& row = *rows[i].row;
    out += RowPrefix(rows[i]) + (row.path.empty() ? "-" : Printable(row.path)) + "\n";
  }
  out += '\n';
  return out;
}

}  // namespace tavrel::top
