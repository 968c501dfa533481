// The UTF-8 and UTF-16 conversions of paths and environment values.

#include "text/utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {
namespace {

using namespace std::literals;

// UTF-8 texts and their UTF-16 decoding.
struct Utf8Case {
  const char* what;
  // A view built from an sv literal carries its length, so the NUL inside "A\0B" is part of the
  // text.
  std::string_view utf8;
  std::u16string_view utf16;
};
// Two tests walk this table. Some literals are split, as in "\x80" "b", because a hex escape
// swallows every hex digit after it and would take the letter too.
const Utf8Case kUtf8Cases[] = {
    {"empty", ""sv, u""sv},
    {"ASCII with a NUL", "A\0B"sv, u"A\0B"sv},
    {"two bytes", "caf\xC3\xA9"sv, u"caf\u00E9"sv},
    {"three bytes", "\xE2\x82\xAC"sv, u"\u20AC"sv},
    {"last below the surrogates", "\xED\x9F\xBF"sv, u"\uD7FF"sv},
    {"first above the surrogates", "\xEE\x80\x80"sv, u"\uE000"sv},
    {"U+FFFF", "\xEF\xBF\xBF"sv, u"\uFFFF"sv},
    {"U+10000", "\xF0\x90\x80\x80"sv, u"\U00010000"sv},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF"sv, u"\U0010FFFF"sv},
    {"a pair between ASCII", "a\xF0\x9F\x98\x80"
                             "b"sv,
     u"a\U0001F600b"sv},
    {"stray continuation bytes", "\x80\xBF"sv, u"\uFFFD\uFFFD"sv},
    {"overlong NUL", "\xC0\x80"sv, u"\uFFFD\uFFFD"sv},
    {"overlong, C1", "\xC1\xBF"sv, u"\uFFFD\uFFFD"sv},
    {"overlong, three bytes", "\xE0\x9F\xBF"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"overlong, four bytes", "\xF0\x8F\xBF\xBF"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"encoded surrogate", "\xED\xA0\x80"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"above U+10FFFF", "\xF4\x90\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"lead F5", "\xF5\x80\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"FE and FF", "\xFE\xFF"sv, u"\uFFFD\uFFFD"sv},
    {"cut short at the end, two bytes", "\xC3"sv, u"\uFFFD"sv},
    {"cut short at the end, three bytes", "\xE2\x82"sv, u"\uFFFD"sv},
    {"cut short at the end, four bytes", "\xF0\x9F\x98"sv, u"\uFFFD"sv},
    {"cut short by ASCII", "\xF0\x9F\x98"
                           "A"sv,
     u"\uFFFDA"sv},
    {"cut short by a lead byte", "\xE2\x82\xE2\x82\xAC"sv, u"\uFFFD\u20AC"sv},
    // The example of the Unicode standard's section on U+FFFD substitution.
    {"maximal subparts", "a\xF1\x80\x80\xE1\x80\xC2"
                         "b\x80"
                         "c\x80\xBF"
                         "d"sv,
     u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"sv},
};

TEST(Utf8ToUtf16, DecodesAndReplacesEachMaximalIllFormedSubpart) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.what);
    // The input alone in a heap block, so that the sanitizers catch a read
    // past its end.
    std::unique_ptr<char[]> bytes(new char[c.utf8.size()]);
    c.utf8.copy(bytes.get(), c.utf8.size());
    char16_t output[32];
    const size_t needed = Utf8ToUtf16(std::string_view(bytes.get(), c.utf8.size()), output, 32);
    // Asserted, not expected: needed is the length of the view built next, and a count above 32
    // would read past output.
    ASSERT_EQ(needed, c.utf16.size());
    EXPECT_EQ(std::u16string_view(output, needed), c.utf16);
  }
}

TEST(Utf8ToUtf16, CutShortOutputIsAPrefixWithNoHalfPair) {
  // A marker that occurs in none of the expected texts, so a unit still holding it was not
  // written.
  constexpr char16_t kUntouched = 0xAAAA;
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.what);
    // A null output is allowed with capacity 0, and the full count still comes back, which lets a
    // caller measure first.
    EXPECT_EQ(Utf8ToUtf16(c.utf8, nullptr, 0), c.utf16.size());
    // Covers no room, every partial fit, the exact fit and one unit to spare.
    for (size_t capacity = 0; capacity <= c.utf16.size() + 1; ++capacity) {
      SCOPED_TRACE(capacity);
      // Two units longer than the text, so that even at the largest capacity one unit lies beyond
      // it and can show an overrun.
      std::vector<char16_t> output(c.utf16.size() + 2, kUntouched);
      EXPECT_EQ(Utf8ToUtf16(c.utf8, output.data(), capacity), c.utf16.size());
      size_t whole = std::min(capacity, c.utf16.size());
      // For "a pair between ASCII" the units are a, D83D, DE00, b: capacity 2 would end on D83D,
      // so whole drops to 1. At capacity 3 the last unit is DE00 and nothing is taken back.
      if (whole > 0 && whole < c.utf16.size() && c.utf16[whole - 1] >= 0xD800 &&
          c.utf16[whole - 1] <= 0xDBFF) {
        --whole;  // the pair that did not fit stays out
      }
      EXPECT_EQ(std::u16string_view(output.data(), whole), c.utf16.substr(0, whole));
      // From whole onwards nothing may change, which rules out a terminator as well as the first
      // half of a pair.
      for (size_t i = whole; i < output.size(); ++i) EXPECT_EQ(output[i], kUntouched) << i;
    }
  }
}

// The plain bit layout of UTF-8, which also encodes surrogates.
std::string EncodeUtf8(char32_t c) {
  // Written apart from the code under test, so that the decoder is checked against independent
  // arithmetic.
  std::string bytes;
  if (c < 0x80) {
    bytes += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 gives C3 A9: the upper bits are 3, the lower six 29 hex.
    bytes += static_cast<char>(0xC0 | (c >> 6));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Surrogates take this branch as well: U+D800 becomes ED A0 80, which the decoder has to
    // refuse.
    bytes += static_cast<char>(0xE0 | (c >> 12));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (c >> 18));
    bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  }
  return bytes;
}

TEST(Utf8ToUtf16, EveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string utf8 = EncodeUtf8(c);
    // Three units are the most a code point here needs: one, a pair, or three replacements for an
    // encoded surrogate.
    char16_t output[3] = {};
    const size_t needed = Utf8ToUtf16(utf8, output, 3);
    if (c >= 0xD800 && c <= 0xDFFF) {
      // ED A0..BF xx: no well-formed sequence starts ED A0, so three.
      ASSERT_EQ(std::u16string_view(output, needed), u"\uFFFD\uFFFD\uFFFD"sv) << std::hex << uint32_t(c);
    } else if (c < 0x10000) {
      ASSERT_EQ(needed, 1u) << std::hex << uint32_t(c);
      ASSERT_EQ(output[0], c) << std::hex << uint32_t(c);
    } else {
      ASSERT_EQ(needed, 2u) << std::hex << uint32_t(c);
      // The offset above U+10000 has 20 bits, ten for each half: U+10000 gives D800 DC00, and
      // U+10FFFF gives DBFF DFFF.
      ASSERT_EQ(output[0], 0xD800 + ((c - 0x10000) >> 10)) << std::hex << uint32_t(c);
      ASSERT_EQ(output[1], 0xDC00 + ((c - 0x10000) & 0x3FF)) << std::hex << uint32_t(c);
    }
  }
}

TEST(Utf16ToUtf8, EncodesPairsReplacesLoneSurrogatesAndNeedsRoomForTheNul) {
  struct Case {
    std::u16string text;
    std::string utf8;
  };
  const Case cases[] = {
      {u"/usr/bin/top", "/usr/bin/top"},
      {u"/t\u00e9st/\u20ac", "/t\xc3\xa9st/\xe2\x82\xac"},
      {u"/\U0001F600", "/\xf0\x9f\x98\x80"},
      {std::u16string(u"/a") + char16_t(0xD800) + u"b", "/a\xef\xbf\xbd" "b"},
      {std::u16string(u"/") + char16_t(0xDC00), "/\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    char output[32];
    ASSERT_TRUE(Utf16ToUtf8(c.text.data(), c.text.size(), output, sizeof output));
    // Reading output as a C string also depends on the terminator having been written; none of the
    // cases holds a NUL of its own.
    EXPECT_EQ(std::string(output), c.utf8);
  }
  char small[4];
  // Three bytes and the NUL fill the four exactly.
  EXPECT_TRUE(Utf16ToUtf8(u"abc", 3, small, 4));
  // The four letters would fit, but the NUL would not.
  EXPECT_FALSE(Utf16ToUtf8(u"abcd", 4, small, 4));
  // Capacity counts bytes, not units: this single unit takes three bytes and leaves no room for
  // the NUL.
  EXPECT_FALSE(Utf16ToUtf8(u"\u20ac", 1, small, 3));
}

}  // namespace
}  // namespace tavrel
