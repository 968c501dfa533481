#include "tools/tavrel-top/format.h"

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
  // Byte offset at which each code point starts, and the end of the text.
  std::vector<size_t> starts;
  for (size_t at = 0; at < utf8.size(); at += SequenceLength(utf8, at)) {
    starts.push_back(at);
  }
  const size_t count = starts.size();
  starts.push_back(utf8.size());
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
