// tavrel-top's text formatting: UTF-16 paths to UTF-8, JSON string literals,
// text fitted to a width, percentage bars and times of day.

#include "tools/tavrel-top/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>

namespace tavrel::top {
namespace {

struct Utf16Case {
  const char* name;
  std::u16string units;  // may hold NULs
  size_t maxUnits;
  std::string utf8;
};

TEST(Utf16ToUtf8, EncodesAndReplacesUnpairedSurrogates) {
  const Utf16Case cases[] = {
      {"ascii", u"C:\\app.exe", 100, "C:\\app.exe"},
      {"two and three bytes", u"\u00e9\u20ac", 100, "\xC3\xA9\xE2\x82\xAC"},
      {"valid pair", u"a\xD83D\xDE00z", 100, "a\xF0\x9F\x98\x80z"},
      {"highest pair", u"\xDBFF\xDFFF", 100, "\xF4\x8F\xBF\xBF"},
      {"lone high at the end", u"a\xD83D", 100, "a\xEF\xBF\xBD"},
      {"lone high before text", u"\xD83Dz", 100, "\xEF\xBF\xBDz"},
      {"lone low", u"a\xDE00z", 100, "a\xEF\xBF\xBDz"},
      {"reversed pair", u"\xDE00\xD83D", 100, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then a low", u"\xD83D\xD83D\xDE00", 100, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"noncharacter kept", u"\xFFFF", 100, "\xEF\xBF\xBF"},
      {"stops at NUL", std::u16string(u"ab\0cd", 5), 5, "ab"},
      {"stops at maxUnits", u"abcd", 2, "ab"},
      {"maxUnits 0", u"abcd", 0, ""},
      {"maxUnits cuts a pair", u"a\xD83D\xDE00", 2, "a\xEF\xBF\xBD"},
      {"high before NUL", std::u16string(u"\xD83D\0\xDE00", 3), 3, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.units.c_str(), c.maxUnits), c.utf8) << c.name;
  }
  EXPECT_EQ(Utf16ToUtf8(nullptr, 10), "");
}

TEST(Utf16ToUtf8, ReadsNoUnitBeyondMaxUnits) {
  // No NUL within reach: only the first maxUnits units may be read, also
  // when the last one is a high surrogate.
  const char16_t units[] = {u'x', 0xD800};
  EXPECT_EQ(Utf16ToUtf8(units, 2), "x\xEF\xBF\xBD");
}

struct JsonCase {
  std::string utf8;  // may hold NULs
  std::string json;
};

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
  const JsonCase cases[] = {
      {"", R"("")"},
      {R"(C:\Program Files\a "b".exe)", R"("C:\\Program Files\\a \"b\".exe")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x20/\x7f", "\" /\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.utf8), c.json) << c.json;
  }
}

struct ShortenCase {
  const char* text;
  size_t width;
  const char* shortened;
};

TEST(ShortenMiddle, KeepsTheStartAndMoreOfTheEnd) {
  const char* const path = "C:\\Windows\\System32\\svchost.exe";  // 31 columns
  const ShortenCase cases[] = {
      {path, 100, path},
      {path, 31, path},
      {path, 30, "C:\\Window\xE2\x80\xA6" "System32\\svchost.exe"},
      {path, 16, "C:\\Wi\xE2\x80\xA6" "vchost.exe"},
      {path, 4, "C\xE2\x80\xA6" "xe"},
      {path, 3, "\xE2\x80\xA6" "xe"},
      {path, 2, "\xE2\x80\xA6" "e"},
      {path, 1, "\xE2\x80\xA6"},
      {path, 0, ""},
      {"", 0, ""},
      {"", 5, ""},
      // The u-umlaut and the euro sign take a cell each (18 in all), and stay
      // whole at either end of the cut.
      {"/home/j\xC3\xBCrgen/\xE2\x82\xAC.txt", 18, "/home/j\xC3\xBCrgen/\xE2\x82\xAC.txt"},
      {"/home/j\xC3\xBCrgen/\xE2\x82\xAC.txt", 17, "/home\xE2\x80\xA6\xC3\xBCrgen/\xE2\x82\xAC.txt"},
      {"/home/j\xC3\xBCrgen/\xE2\x82\xAC.txt", 8, "/h\xE2\x80\xA6\xE2\x82\xAC.txt"},
      // Wide characters take two cells: one left over stays empty.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82", 3, "\xE2\x80\xA6\xF0\x9F\x98\x82"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82", 2, "\xE2\x80\xA6"},
      // "/\u6587\u66F8/\u8868.xlsx", 13 cells.
      {"/\xE6\x96\x87\xE6\x9B\xB8/\xE8\xA1\xA8.xlsx", 13,
       "/\xE6\x96\x87\xE6\x9B\xB8/\xE8\xA1\xA8.xlsx"},
      {"/\xE6\x96\x87\xE6\x9B\xB8/\xE8\xA1\xA8.xlsx", 12,
       "/\xE6\x96\x87\xE2\x80\xA6/\xE8\xA1\xA8.xlsx"},
      // Combining marks take none and stay with their letter: "e\u0301" is
      // one cell; a mark whose letter is cut goes too.
      {"/cafe\xCC\x81/cre\xCC\x80me", 11, "/cafe\xCC\x81/cre\xCC\x80me"},
      {"/cafe\xCC\x81/cre\xCC\x80me", 10, "/ca\xE2\x80\xA6/cre\xCC\x80me"},
      {"/cafe\xCC\x81/cre\xCC\x80me", 7, "/c\xE2\x80\xA6re\xCC\x80me"},
      {"/cafe\xCC\x81/cre\xCC\x80me", 4, "/\xE2\x80\xA6" "me"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortenMiddle(c.text, c.width), c.shortened) << c.text << " at " << c.width;
  }
}

TEST(ShortenMiddle, EveryWidthFitsAndCutsOnlyBetweenCodePoints) {
  // Code points of one to four bytes, so that any cut inside one would show,
  // of two cells, one and none.
  const std::string text =
      "D:\\\xC3\xA9t\xC3\xA9\\\xE2\x82\xAC\xE2\x82\xAC\\\xF0\x9F\x98\x80\xF0\x9F\x98\x81"
      "\\\xE6\x97\xA5\xE6\x9C\xAC.e\xCC\x81xe";
  const size_t length = Columns(text);
  ASSERT_EQ(length, 23u);
  const std::string ellipsis = "\xE2\x80\xA6";
  for (size_t width = 0; width <= length + 1; ++width) {
    const std::string shortened = ShortenMiddle(text, width);
    // A wide character that would take the last cell leaves it empty.
    EXPECT_LE(Columns(shortened), std::min(width, length)) << width;
    EXPECT_GE(Columns(shortened) + 1, std::min(width, length)) << width;
    if (width >= length || width < 2) {  // 0 and 1 keep no text at all
      continue;
    }
    const size_t mark = shortened.find(ellipsis);
    ASSERT_NE(mark, std::string::npos) << width;
    const std::string head = shortened.substr(0, mark);
    const std::string tail = shortened.substr(mark + ellipsis.size());
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << width;
    ASSERT_LE(tail.size(), text.size()) << width;
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << width;
    EXPECT_GE(Columns(tail), Columns(head)) << width;
    // Both cuts fall on the start of a code point, and none between a
    // letter and its mark.
    const auto isContinuation = [&](size_t at) {
      return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    EXPECT_FALSE(isContinuation(head.size())) << width;
    EXPECT_FALSE(isContinuation(text.size() - tail.size())) << width;
    EXPECT_NE(text.compare(head.size(), 2, "\xCC\x81"), 0) << width;
    EXPECT_NE(tail.compare(0, 2, "\xCC\x81"), 0) << width;
  }
}

TEST(ShortenMiddle, MalformedSequencesStayWhole) {
  // A lead byte with too few continuation bytes is one column, kept whole
  // with what follows it; a stray continuation byte is a column of its own.
  const ShortenCase cases[] = {
      {"ab\xE2\x82" "cd\x80" "ef", 8, "ab\xE2\x82" "cd\x80" "ef"},
      {"ab\xE2\x82" "cd\x80" "ef", 7, "ab\xE2\x80\xA6" "d\x80" "ef"},
      {"\xE2\x82" "abcd", 4, "\xE2\x82\xE2\x80\xA6" "cd"},
      {"abcd\xE2\x82" "e", 4, "a\xE2\x80\xA6\xE2\x82" "e"},
      {"abcd\x80" "ef", 5, "a\xE2\x80\xA6\x80" "ef"},
      {"abc\xF0\x9F", 3, "\xE2\x80\xA6" "c\xF0\x9F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortenMiddle(c.text, c.width), c.shortened) << c.width;
  }
}

struct BarCase {
  int percent;
  size_t width;
  const char* bar;
};

TEST(Bar, FillsRoundingDownAndClampsThePercentage) {
  const BarCase cases[] = {
      {0, 10, "[..........]"},
      {100, 10, "[##########]"},
      {50, 10, "[#####.....]"},
      {9, 10, "[..........]"},
      {99, 10, "[#########.]"},
      {67, 3, "[##.]"},
      {-5, 10, "[..........]"},
      {INT_MIN, 4, "[....]"},
      {250, 4, "[####]"},
      {INT_MAX, 4, "[####]"},
      {50, 0, "[]"},
      {100, 1, "[#]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bar(c.percent, c.width), c.bar) << c.percent << " of " << c.width;
  }
  EXPECT_EQ(Bar(50, 201), "[" + std::string(100, '#') + std::string(101, '.') + "]");
}

TEST(Columns, CountsCutsAndKeepsTheEndByTheCellsOfATerminal) {
  const std::string text = "caf\xC3\xA9/\xF0\x9F\x98\x80x";  // "café/😀x"
  EXPECT_EQ(Columns(text), 8u);
  EXPECT_EQ(Columns(""), 0u);
  EXPECT_EQ(FirstColumns(text, 4), "caf\xC3\xA9");
  EXPECT_EQ(FirstColumns(text, 6), "caf\xC3\xA9/");
  EXPECT_EQ(FirstColumns(text, 7), "caf\xC3\xA9/\xF0\x9F\x98\x80");
  EXPECT_EQ(FirstColumns(text, 99), text);
  EXPECT_EQ(FirstColumns(text, 0), "");
  EXPECT_EQ(FirstColumns("e\xCC\x81x", 1), "e\xCC\x81");  // the mark with its letter
  EXPECT_EQ(KeepEnd("abe\xCC\x81x", 2), "\xE2\x80\xA6" "x");  // not the mark without it
  EXPECT_EQ(KeepEnd(text, 8), text);
  EXPECT_EQ(KeepEnd(text, 4), "\xE2\x80\xA6\xF0\x9F\x98\x80x");
  EXPECT_EQ(KeepEnd(text, 3), "\xE2\x80\xA6x");
  EXPECT_EQ(KeepEnd(text, 1), "\xE2\x80\xA6");
  EXPECT_EQ(KeepEnd(text, 0), "");

  const std::pair<const char*, size_t> cells[] = {
      {"a", 1},
      {"\xC3\xA9", 1},                  // U+00E9
      {"e\xCC\x81", 1},                 // e and U+0301, a combining accent
      {"\xE2\x83\x9D", 0},              // U+20DD, an enclosing mark
      {"\xE2\x80\x8B\xE2\x80\x8D", 0},  // U+200B zero-width space, U+200D joiner
      {"\xC2\xAD", 1},                  // U+00AD, the soft hyphen, shown
      {"\xE6\x97\xA5", 2},              // U+65E5, a CJK ideograph
      {"\xE3\x80\x80", 2},              // U+3000, the ideographic space
      {"\xEF\xBC\xA1", 2},              // U+FF21, a fullwidth A
      {"\xEF\xBD\xB1", 1},              // U+FF71, a halfwidth katakana
      {"\xED\x95\x9C", 2},              // U+D55C, a Hangul syllable
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 2},  // the same of conjoining jamo
      {"\xF0\x9F\x98\x80", 2},          // U+1F600, an emoji
      {"\xF0\xA0\x80\x80", 2},          // U+20000, beyond the first plane
      {"\xF0\x9D\x90\x80", 1},          // U+1D400, a mathematical letter
      {"\xE2\x80\xA6", 1},              // the ellipsis
      {"\xE2\x82", 1},                  // a sequence cut short
  };
  for (const auto& [text, expected] : cells) {
    EXPECT_EQ(Columns(text), expected) << text;
  }
}

TEST(Rfc3339Utc, DatesAcrossLeapDaysCenturiesAndTheEpoch) {
  using std::chrono::milliseconds;
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1793520309042, "2026-11-01T08:05:09.042Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},
      {1735646400000, "2024-12-31T12:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-2208988800000, "1900-01-01T00:00:00.000Z"},
  };
  for (const auto& [since, text] : cases) {
    EXPECT_EQ(Rfc3339Utc(std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      milliseconds(since)))),
              text);
  }
}

}  // namespace
}  // namespace tavrel::top
