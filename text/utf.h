// UTF-16 surrogates, and the conversions between UTF-8 and UTF-16: the Linux
// layer converts the paths and environment values it passes between the
// system and the module's wide text, tavrel-top the paths it shows.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrel {

// The two halves of a UTF-16 surrogate pair: a high surrogate comes first.
constexpr bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool IsSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
// The code point of a high surrogate followed by a low one.
constexpr char32_t CodePointOf(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Decodes UTF-8 into UTF-16, in the way the Unicode standard recommends:
// every maximal subpart of an ill-formed sequence (a stray continuation byte,
// an overlong form, an encoded surrogate, a value above U+10FFFF, a sequence
// cut short) becomes one U+FFFD, and code points above U+FFFF become surrogate
// pairs. Writes the leading code units that fit into `capacity`, never half a
// pair (so when a pair is the first unit that does not fit, one unit less),
// and no terminator; output may be null when capacity is 0. Returns the number
// of code units of the whole conversion, so a result above capacity means the
// output was cut short. That number never exceeds utf8.size().
size_t Utf8ToUtf16(std::string_view utf8, char16_t* output, size_t capacity);

// Encodes UTF-16 as UTF-8 with a terminating NUL, for the system's file and
// environment calls; an unpaired surrogate becomes U+FFFD. False when the
// text and its NUL do not fit into `capacity` bytes.
bool Utf16ToUtf8(const char16_t* text, size_t length, char* output, size_t capacity);

}  // namespace tavrel
