#include "tools/tavrel-top/format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Byte offset at which each code point of utf8 starts, and its end.
std::vector<size_t> CodePointStarts(std::string_view utf8) {
  std::vector<size_t> starts;
  for (size_t at = 0; at < utf8.size(); at += SequenceLength(utf8, at)) starts.push_back(at);
  starts.push_back(utf8.size());
  return starts;
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, size_t maxUnits) {
  if (text == nullptr) return std::string();
  size_t length = 0;
  while (length < maxUnits && text[length] != 0) ++length;
  // At most three bytes a unit (a pair's two take four), and the NUL.
  std::string out(3 * length + 1, '\0');
  tavrel::Utf16ToUtf8(text, length, out.data(), out.size());
  out.resize(std::strlen(out.c_str()));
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
  const std::vector<size_t> starts = CodePointStarts(utf8);
  const size_t count = starts.size() - 1;
  if (count <= width) {
    return std::string(utf8);
  }
  if (width == 0) {
    return std::string();
  }
  const size_t kept = width - 1;
  const size_t head = kept / 3;
  const size_t tail = kept - head;
  // head + tail < count: the two parts do not meet.
  std::string out(utf8.substr(0, starts[head]));
  out += kEllipsis;
  out += utf8.substr(starts[count - tail]);
  return out;
}

size_t Columns(std::string_view utf8) { return CodePointStarts(utf8).size() - 1; }

std::string FirstColumns(std::string_view utf8, size_t width) {
  const std::vector<size_t> starts = CodePointStarts(utf8);
  return std::string(utf8.substr(0, starts[std::min(width, starts.size() - 1)]));
}

std::string KeepEnd(std::string_view utf8, size_t width) {
  const std::vector<size_t> starts = CodePointStarts(utf8);
  const size_t count = starts.size() - 1;
  if (count <= width) return std::string(utf8);
  if (width == 0) return std::string();
  return std::string(kEllipsis) + std::string(utf8.substr(starts[count - (width - 1)]));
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

}  // namespace tavrel::top
