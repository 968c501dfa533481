// Utf8ToUtf16 and Utf16ToUtf8 on any bytes. Beyond memory errors (every
// output buffer is exactly as large as its capacity says):
// - decoding never needs more units than bytes, gives well-formed UTF-16, and
//   at every capacity writes the leading units that fit, never half a pair,
//   and nothing after them;
// - well-formed UTF-8 (one that decodes without U+FFFD) survives the way back
//   unchanged, and what decoding gives survives the way there and back;
// - encoding the bytes read as UTF-16 needs exactly the room the code points
//   take, lone surrogates as U+FFFD, and fails with one byte less.
//
// Input: any bytes; as UTF-8, and as UTF-16 in pairs of bytes, low first.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "text/utf.h"

namespace {

using tavrel::Utf16ToUtf8;
using tavrel::Utf8ToUtf16;

using tavrel::fuzz::Check;

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

std::u16string Decode(std::string_view utf8) {
  const size_t needed = Utf8ToUtf16(utf8, nullptr, 0);
  std::u16string text(needed, u'\0');
  Check(Utf8ToUtf16(utf8, text.data(), needed) == needed, "the count changed with the capacity");
  return text;
}

// The UTF-8 of `text`, through a buffer of exactly the room it should need.
std::string Encode(const std::u16string& text, size_t* needed) {
  size_t bytes = 1;  // the terminator
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1])) {
      bytes += 4;
      ++i;
    } else {
      bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;  // a lone surrogate as U+FFFD: 3
    }
  }
  *needed = bytes;
  std::unique_ptr<char[]> output(new char[bytes]);
  Check(Utf16ToUtf8(text.data(), text.size(), output.get(), bytes), "encoding failed with room");
  Check(output[bytes - 1] == 0, "no terminator at the end");
  std::unique_ptr<char[]> tight(new char[bytes - 1]);
  Check(!Utf16ToUtf8(text.data(), text.size(), tight.get(), bytes - 1), "encoding fit one byte short");
  return std::string(output.get(), bytes - 1);
}

void CheckCutShort(std::string_view utf8, const std::u16string& whole, size_t capacity) {
  constexpr char16_t kFill = 0xA5A5;
  std::unique_ptr<char16_t[]> output(new char16_t[capacity]);
  for (size_t i = 0; i < capacity; ++i) output[i] = kFill;
  Check(Utf8ToUtf16(utf8, output.get(), capacity) == whole.size(), "the count changed");
  size_t written = std::min(capacity, whole.size());
  if (written < whole.size() && written > 0 && IsHigh(whole[written - 1])) --written;
  for (size_t i = 0; i < written; ++i) Check(output[i] == whole[i], "a leading unit differs");
  for (size_t i = written; i < capacity; ++i) Check(output[i] == kFill, "written past what fit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view utf8(reinterpret_cast<const char*>(data), size);
  const std::u16string decoded = Decode(utf8);
  Check(decoded.size() <= size, "more units than bytes");
  bool replaced = false;
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (IsHigh(decoded[i])) {
      Check(i + 1 < decoded.size() && IsLow(decoded[i + 1]), "a high surrogate alone");
      ++i;
    } else {
      Check(!IsLow(decoded[i]), "a low surrogate alone");
      replaced = replaced || decoded[i] == 0xFFFD;
    }
  }
  const size_t whole = decoded.size();
  for (const size_t capacity : {size_t(0), size_t(1), whole / 2, whole - (whole > 0), whole,
                                whole + 1, whole > 1 ? whole - 2 : size_t(0)}) {
    CheckCutShort(utf8, decoded, capacity);
  }

  size_t needed = 0;
  const std::string back = Encode(decoded, &needed);
  if (!replaced) Check(back == utf8, "well-formed UTF-8 changed on the way back");
  Check(Decode(back) == decoded, "decoded text changed on the way there and back");

  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  const std::string encoded = Encode(units, &needed);
  std::u16string expected = units;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (IsHigh(expected[i]) && i + 1 < expected.size() && IsLow(expected[i + 1])) {
      ++i;
    } else if (IsHigh(expected[i]) || IsLow(expected[i])) {
      expected[i] = 0xFFFD;
    }
  }
  Check(Decode(encoded) == expected, "UTF-16 changed on the way there and back");
  return 0;
}
