#include "tools/tavrel-top/format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "text/utf.h"

namespace tavrel::top {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Byte length of the sequence starting at utf8[at]: what its lead byte
// announces, cut short where the continuation bytes stop. A byte that cannot
// lead a sequence stands alone.
size_t SequenceLength(std::string_view utf8, size_t at) {
  const auto lead = static_cast<unsigned char>(utf8[at]);
  size_t expected = 1;
  if (lead >= 0xC0 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    expected = 4;
  }
  size_t length = 1;
  while (length < expected && at + length < utf8.size() &&
         IsContinuation(static_cast<unsigned char>(utf8[at + length]))) {
    ++length;
  }
  return length;
}

// The code point of a sequence SequenceLength found whole, or none for one
// that is malformed (cut short, or a byte that cannot lead).
std::optional<char32_t> Decode(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) {
    if (lead < 0x80) return lead;
    return std::nullopt;
  }
  const size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (sequence.size() != expected) return std::nullopt;
  char32_t point = lead & (0x7F >> expected);
  for (size_t i = 1; i < expected; ++i) {
    point = (point << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return point;
}

// The cells of a terminal that a code point takes (cell_widths.inc).
size_t Cells(char32_t point) {
  struct Range {
    char32_t first;
    char32_t last;
    uint8_t cells;
  };
  static constexpr Range kRanges[] = {
#include "tools/tavrel-top/cell_widths.inc"
  };
  if (point < kRanges[0].first) return 1;
  const Range* end = kRanges + sizeof kRanges / sizeof kRanges[0];
  const Range* range = std::upper_bound(
      kRanges, end, point, [](char32_t value, const Range& r) { return value < r.first; });
  --range;  // the last that starts at or before it
  return point <= range->last ? range->cells : 1;
}

struct CodePoint {
  size_t start;  // byte offset in the text
  size_t cells;
};

// Each code point of utf8 with the cells it takes: a malformed sequence is
// one code point of one cell.
std::vector<CodePoint> CodePoints(std::string_view utf8) {
  std::vector<CodePoint> points;
  for (size_t at = 0; at < utf8.size();) {
    const size_t length = SequenceLength(utf8, at);
    const std::optional<char32_t> point = Decode(utf8.substr(at, length));
    points.push_back({at, point ? Cells(*point) : 1});
    at += length;
  }
  return points;
}

// The byte offset after the leading code points that fit into width cells,
// with the marks that follow the last of them.
size_t HeadEnd(std::string_view utf8, const std::vector<CodePoint>& points, size_t width) {
  size_t used = 0;
  for (const CodePoint& point : points) {
    if (used + point.cells > width) return point.start;
    used += point.cells;
  }
  return utf8.size();
}

// The byte offset of the trailing code points that fit into width cells,
// without marks at their start whose base was left out.
size_t TailStart(std::string_view utf8, const std::vector<CodePoint>& points, size_t width) {
  size_t used = 0;
  size_t first = points.size();
  while (first > 0 && used + points[first - 1].cells <= width) used += points[--first].cells;
  while (first < points.size() && points[first].cells == 0) ++first;
  return first < points.size() ? points[first].start : utf8.size();
}

size_t CellsOf(const std::vector<CodePoint>& points) {
  size_t cells = 0;
  for (const CodePoint& point : points) cells += point.cells;
  return cells;
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, size_t maxUnits) {
  if (text == nullptr) return std::string();
  size_t length = 0;
  while (length < maxUnits && text[length] != 0) ++length;
  // The bytes exactly, so that a table of paths keeps no spare room: a
  // pair's two units take four, an unpaired surrogate U+FFFD's three.
  size_t bytes = 0;
  for (size_t i = 0; i < length; ++i) {
    const char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
      bytes += 4;
      ++i;
    } else {
      bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    }
  }
  std::string out(bytes, '\0');
  // Its NUL goes where the string keeps its own.
  tavrel::Utf16ToUtf8(text, length, out.data(), bytes + 1);
  return out;
}

std::string JsonString(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (const char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

std::string ShortenMiddle(std::string_view utf8, size_t width) {
  const std::vector<CodePoint> points = CodePoints(utf8);
  if (CellsOf(points) <= width) return std::string(utf8);
  if (width == 0) return std::string();
  const size_t kept = width - 1;
  const size_t head = kept / 3;
  // The two parts do not meet: together they take fewer cells than the text.
  std::string out(utf8.substr(0, HeadEnd(utf8, points, head)));
  out += kEllipsis;
  out += utf8.substr(TailStart(utf8, points, kept - head));
  return out;
}

size_t Columns(std::string_view utf8) { return CellsOf(CodePoints(utf8)); }

std::string FirstColumns(std::string_view utf8, size_t width) {
  return std::string(utf8.substr(0, HeadEnd(utf8, CodePoints(utf8), width)));
}

std::string KeepEnd(std::string_view utf8, size_t width) {
  const std::vector<CodePoint> points = CodePoints(utf8);
  if (CellsOf(points) <= width) return std::string(utf8);
  if (width == 0) return std::string();
  return std::string(kEllipsis) + std::string(utf8.substr(TailStart(utf8, points, width - 1)));
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point time) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Whole days since 1970-01-01 and the milliseconds into the day, rounded
  // down also before 1970.
  constexpr int64_t kDay = 86'400'000;
  const int64_t since = duration_cast<milliseconds>(time.time_since_epoch()).count();
  int64_t days = since / kDay;
  int64_t ms = since % kDay;
  if (ms < 0) {
    ms += kDay;
    --days;
  }
  // The civil date of a day count, in 400-year eras of 146,097 days that
  // start on 1 March, so that the leap day ends a year.
  const int64_t shifted = days + 719'468;  // days from 0000-03-01
  const int64_t era = (shifted >= 0 ? shifted : shifted - 146'096) / 146'097;
  const int64_t dayOfEra = shifted - era * 146'097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(year),
                static_cast<int>(month), static_cast<int>(day), static_cast<int>(ms / 3'600'000),
                static_cast<int>(ms / 60'000 % 60), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000));
  return text;
}

std::string Bar(int percent, size_t width) {
  const size_t clamped = percent < 0 ? 0 : percent > 100 ? 100 : static_cast<size_t>(percent);
  // floor(clamped * width / 100), without overflow for any width.
  const size_t filled = width / 100 * clamped + width % 100 * clamped / 100;
  std::string out;
  out.reserve(width + 2);
  out += '[';
  out.append(filled, '#');
  out.append(width - filled, '.');
  out += ']';
  return out;
}

std::string Seconds(uint64_t ticks) {
  std::string out = std::to_string(ticks / 10000000);
  uint64_t fraction = ticks % 10000000;
  if (fraction == 0) return out;
  std::string digits = std::to_string(fraction);
  digits.insert(0, 7 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  return out + "." + digits;
}

}  // namespace tavrel::top
