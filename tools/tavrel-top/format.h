// Text formatting for tavrel-top: process paths from UTF-16 to UTF-8, JSON
// string literals, text fitted to a column width, percentage bars and times
// of day. Portable and free of system calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::top {

// UTF-8 from at most maxUnits code units of UTF-16, ending earlier at the
// first NUL. A surrogate that is not part of a high-low pair (including a
// high surrogate cut off by maxUnits) becomes U+FFFD, so the result is always
// valid UTF-8. A null text gives "".
std::string Utf16ToUtf8(const char16_t* text, size_t maxUnits);

// The JSON string literal of utf8, quotes included. Escapes '"', '\' and
// every control character below 0x20: \b \f \n \r \t by their short forms,
// the others as \u00xx. Other bytes are copied as they are; utf8 is assumed
// to be valid UTF-8.
std::string JsonString(std::string_view utf8);

// Widths are in the cells of a terminal: two for a wide or fullwidth
// character (East Asian, emoji), none for a combining or enclosing mark or a
// format character (a zero-width space or joiner), one for every other code
// point and for a malformed sequence (cell_widths.py has the table's rules).

// utf8 fitted into width cells. A text that fits is returned unchanged; a
// longer one keeps its start and its end, joined by an ellipsis (U+2026, one
// cell), with more of the end (the file name) than of the start: of the
// width - 1 cells left for text, a third (rounded down) go to the start; a
// wide character that does not fit whole leaves its cell empty. Width 0
// gives "", width 1 the ellipsis alone for a text that does not fit. Code
// points are never split, nor a mark from its letter; a malformed sequence
// is kept whole as it stands.
std::string ShortenMiddle(std::string_view utf8, size_t width);

// The cells utf8 takes.
size_t Columns(std::string_view utf8);

// The start of utf8 that fits into width cells, with the marks on its last
// letter.
std::string FirstColumns(std::string_view utf8, size_t width);

// utf8 fitted into width cells keeping its end: a text that does not fit
// gives an ellipsis and the end that fits into width - 1 cells, without a
// mark whose letter is left out. Width 0 gives "".
std::string KeepEnd(std::string_view utf8, size_t width);

// A time of day as RFC 3339 in UTC, to the millisecond:
// "2026-11-01T08:05:09.042Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point time);

// A bar of width cells between brackets, "[###.......]": percent * width /
// 100 cells, rounded down, are '#', the rest '.'. percent is clamped to
// 0..100 first.
std::string Bar(int percent, size_t width);

// 100-ns units as a decimal number of seconds, exactly: "12.5", "0".
std::string Seconds(uint64_t ticks);

// c in lower case where it is an ASCII capital letter, else as it is:
// HTTP's names and tavrel-top's filter ignore case only in ASCII.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace tavrel::top
