#include "text/utf.h"

#include <cstdint>

namespace tavrel {

size_t Utf8ToUtf16(std::string_view utf8, char16_t* output, size_t capacity) {
  size_t needed = 0;
  size_t written = 0;
  bool cutShort = false;
  // Appends one code unit, or both of a pair, while everything so far fit.
  auto put = [&](char32_t first, char32_t second, size_t count) {
    needed += count;
    if (cutShort || capacity - written < count) {
      cutShort = true;
      return;
    }
    output[written++] = static_cast<char16_t>(first);
    if (count == 2) output[written++] = static_cast<char16_t>(second);
  };
  constexpr char32_t kReplacement = 0xFFFD;

  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t size = utf8.size();
  size_t at = 0;
  while (at < size) {
    const unsigned lead = bytes[at];
    if (lead < 0x80) {
      put(lead, 0, 1);
      ++at;
      continue;
    }
    // The well-formed sequences: the length a lead byte announces, its value
    // bits, and the range of the byte after it, which rules out overlong
    // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). Every
    // later byte is a continuation byte, 80 to BF.
    size_t length = 0;
    char32_t value = 0;
    unsigned low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // A continuation byte without a lead, C0, C1 (overlong only) or F5 to FF.
      put(kReplacement, 0, 1);
      ++at;
      continue;
    }
    // Takes bytes while they continue the sequence; the first one that does
    // not, if any, starts what comes next.
    size_t taken = 1;
    while (taken < length && taken < size - at) {
      const unsigned next = bytes[at + taken];
      if (next < low || next > high) break;
      value = (value << 6) | (next & 0x3F);
      low = 0x80;
      high = 0xBF;
      ++taken;
    }
    at += taken;
    if (taken < length) {
      put(kReplacement, 0, 1);  // one for the whole maximal subpart
    } else if (value < 0x10000) {
      put(value, 0, 1);
    } else {
      value -= 0x10000;
      put(0xD800 + (value >> 10), 0xDC00 + (value & 0x3FF), 2);
    }
  }
  return needed;
}

bool Utf16ToUtf8(const char16_t* text, size_t length, char* output, size_t capacity) {
  size_t at = 0;
  auto put = [&](unsigned char byte) {
    if (at + 1 >= capacity) return false;
    output[at++] = static_cast<char>(byte);
    return true;
  };
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
      c = CodePointOf(c, text[++i]);
    } else if (IsSurrogate(c)) {
      c = 0xFFFD;
    }
    bool fits;
    if (c < 0x80) {
      fits = put(static_cast<unsigned char>(c));
    } else if (c < 0x800) {
      fits = put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      fits = put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
    } else {
      fits = put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) &&
             put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
    }
    if (!fits) return false;
  }
  if (capacity == 0) return false;
  output[at] = 0;
  return true;
}

}  // namespace tavrel
