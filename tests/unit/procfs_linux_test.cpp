// The /proc parsers, on literal texts of the kernel's formats.

#include "platform/procfs_linux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform::procfs {
namespace {

using namespace std::literals;

TEST(ProcStat, ProcessorLinesInOrderSkippingTheSummaryAndOfflineGaps) {
  // cpu1 is offline: the kernel leaves its line out.
  const char text[] =
      "cpu  500 10 300 9000 40 5 6 0 0 0\n"
      "cpu0 200 5 100 4000 20 2 3 0 0 0\n"
      "cpu2 300 5 200 5000 20 3 3 0 0 0\n"
      "intr 123456 0 0 0\n"
      "ctxt 99\n"
      "cpuX 1 2 3 4\n";
  CpuLine seen[4];
  const int count = ForEachProcessorLine(text, [&](int index, const CpuLine& times) {
    seen[index] = times;
  });
  ASSERT_EQ(count, 2);
  EXPECT_EQ(seen[0].user, 200u);
  EXPECT_EQ(seen[0].softirq, 3u);
  EXPECT_EQ(seen[1].idle, 5000u);
  EXPECT_EQ(seen[1].iowait, 20u);
}

TEST(ProcStat, OlderAndMalformedLines) {
  CpuLine times;
  // Kernels before 2.6 report four fields; the rest read as 0.
  ASSERT_TRUE(ParseCpuLine("cpu3 1 2 3 4", &times));
  EXPECT_EQ(times.idle, 4u);
  EXPECT_EQ(times.iowait, 0u);
  EXPECT_FALSE(ParseCpuLine("cpu 1 2 3 4", &times));
  EXPECT_FALSE(ParseCpuLine("cpu3 1 2 3", &times));
  EXPECT_FALSE(ParseCpuLine("cpu3", &times));
  EXPECT_FALSE(ParseCpuLine("cpu12x 1 2 3 4", &times));
  EXPECT_FALSE(ParseCpuLine("", &times));
}

TEST(ProcStat, WindowsTimesCountIdleAsKernelTime) {
  CpuLine line;
  line.user = 10;
  line.nice = 1;
  line.system = 5;
  line.idle = 100;
  line.iowait = 4;
  line.irq = 2;
  line.softirq = 3;
  const ProcessorTimes times = ToProcessorTimes(line, 100);
  EXPECT_EQ(times.idle, 104u * 100000);
  EXPECT_EQ(times.kernel, (5u + 2 + 3 + 104) * 100000);
  EXPECT_EQ(times.user, 11u * 100000);
}

TEST(ProcStat, TicksConvertExactlyAtAnyRate) {
  EXPECT_EQ(TicksTo100ns(1, 100), 100000u);
  EXPECT_EQ(TicksTo100ns(3, 1024), 29296u);  // 3 / 1024 s, truncated
  // ticks * 10^7 would overflow here; the result itself fits.
  EXPECT_EQ(TicksTo100ns(uint64_t(1) << 41, 100), (uint64_t(1) << 41) * 100000);
  // And the remainder times 10^7 here (found by fuzzing the /proc/stat text
  // "cpu0 1 2 4 5 300000000000000 18418446744073709551").
  EXPECT_EQ(TicksTo100ns(300000000000000, 18418446744073709551u), 162u);
  EXPECT_EQ(TicksTo100ns((uint64_t(1) << 62) - 1, uint64_t(1) << 62), 9999999u);
  EXPECT_EQ(TicksTo100ns(5, 0), 0u);
}

TEST(Meminfo, AvailableMemoryAndItsOlderStandIn) {
  MemoryInfo memory;
  ASSERT_TRUE(ParseMeminfo("MemTotal:       16000000 kB\n"
                           "MemFree:         1000000 kB\n"
                           "MemAvailable:    9000000 kB\n"
                           "Buffers:          200000 kB\n"
                           "Cached:          3000000 kB\n"
                           "SwapCached:           0 kB\n"
                           "SwapTotal:       2000000 kB\n"
                           "SwapFree:        1500000 kB\n",
                           &memory));
  EXPECT_EQ(memory.totalBytes, 16000000ull * 1024);
  EXPECT_EQ(memory.availableBytes, 9000000ull * 1024);
  EXPECT_EQ(memory.swapFreeBytes, 1500000ull * 1024);

  // Kernels before 3.14 have no MemAvailable. "SwapCached:" must not be read
  // as "Cached:".
  ASSERT_TRUE(ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\n"
                           "SwapCached: 999 kB\nCached: 300 kB",
                           &memory));
  EXPECT_EQ(memory.availableBytes, 420ull * 1024);

  EXPECT_FALSE(ParseMeminfo("MemFree: 100 kB\n", &memory));
}

TEST(ProcessStat, FieldsAfterTheLastParenthesis) {
  struct Case {
    const char* what;
    std::string_view text;
    char state;
    uint64_t user, system, start;
  };
  const Case cases[] = {
      {"a name with blanks and parentheses",
       "4242 (a) b) S 1 4242 4242 34816 4242 4194304 310 0 2 0 731 95 0 0 20 0 1 0 88123 "
       "12345678 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n",
       'S', 731, 95, 88123},
      {"a name that looks like fields, with a line break",
       "77 (x\n) Z 1) R 1 77 77 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 999\n", 'R', 5, 6, 999},
      {"a kernel thread",
       "27 (kworker/0:1-events) I 2 0 0 0 -1 69238880 0 0 0 0 0 412 0 0 20 0 1 0 36 0 0 "
       "18446744073709551615 0 0 0 0 0 0 0 2147483647 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
       'I', 0, 412, 36},
      {"a zombie",
       "5120 (make) Z 5100 5100 4000 34817 5100 4227084 1880 0 0 0 12 7 0 0 20 0 1 0 990001 0 0 "
       "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 9\n",
       'Z', 12, 7, 990001},
      // Real-time priority and nice are negative; the text stops right after
      // field 22, with no line break.
      {"negative fields, exactly 22 of them",
       "1 (init) S 0 1 1 0 -1 4194560 16663 6539961 0 1292 56 129 18074 6302 -100 -10 59 0 15",
       'S', 56, 129, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessStat stat;
    ASSERT_TRUE(ParseProcessStat(c.text, &stat));
    EXPECT_EQ(stat.state, c.state);
    EXPECT_EQ(stat.userTicks, c.user);
    EXPECT_EQ(stat.systemTicks, c.system);
    EXPECT_EQ(stat.startTicks, c.start);
  }
}

TEST(ProcessStat, MalformedTextLeavesTheRecordAlone) {
  const std::string_view cases[] = {
      "",
      "9 (sh",                                                       // cut inside the name
      "9 sh) S 1 9 9 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 77",            // no '('
      "9 )sh( S 1 9 9 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 77",           // ')' before '('
      "x (sh) S 1 9 9 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 77",           // pid
      "9 (sh)S 1 9 9 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 77",            // no blank after ')'
      "9 (sh) 1 9 9 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 77 0",           // no state
      "9 (sh) SS 1 9 9 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 77",          // state
      "9 (sh) S 1 9 9 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0\n",            // 21 fields
      "9 (sh) S 1 9 9 0 -1 0 0 0 0 0 5",                             // cut short
      "9 (sh) S 1 9 9 0 -1 0 0 0 0 0 5x 6 0 0 20 0 1 0 77",          // utime
      "9 (sh) S 1 9 9 0 -1 0 0 0 0 0 -5 6 0 0 20 0 1 0 77",          // utime negative
      "9 (sh) S 1 9 9 0 - 0 0 0 0 0 5 6 0 0 20 0 1 0 77",            // a field not kept
      "9 (sh) S 1 9 9 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 18446744073709551616",  // too big
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(std::string(text));
    ProcessStat stat;
    stat.state = '?';
    stat.userTicks = stat.systemTicks = stat.startTicks = 123;
    EXPECT_FALSE(ParseProcessStat(text, &stat));
    EXPECT_EQ(stat.state, '?');
    EXPECT_EQ(stat.userTicks, 123u);
    EXPECT_EQ(stat.systemTicks, 123u);
    EXPECT_EQ(stat.startTicks, 123u);
  }
}

TEST(BootTime, TheBtimeLineOfProcStat) {
  uint64_t seconds = 0;
  ASSERT_TRUE(ParseBootTime("cpu  500 10 300 9000 40 5 6 0 0 0\n"
                            "cpu0 200 5 100 4000 20 2 3 0 0 0\n"
                            "intr 123456 0 0 0\n"
                            "ctxt 99\n"
                            "btime 1797949131\n"
                            "processes 12400\n",
                            &seconds));
  EXPECT_EQ(seconds, 1797949131u);
  ASSERT_TRUE(ParseBootTime("ctxt 99\nbtime 17", &seconds));  // last line, no line break
  EXPECT_EQ(seconds, 17u);

  const std::string_view malformed[] = {
      "", "cpu  1 2 3 4\nctxt 99\n", "btime\n", "btime \n", "btime 12x\n", "btime -5\n",
      "btime 1 2\n", "btimes 5\n", "xbtime 5\n",
  };
  for (const std::string_view text : malformed) {
    SCOPED_TRACE(std::string(text));
    seconds = 7;
    EXPECT_FALSE(ParseBootTime(text, &seconds));
    EXPECT_EQ(seconds, 7u);
  }
}

TEST(Cmdline, FirstArgument) {
  const struct {
    std::string_view cmdline, first;
  } cases[] = {
      {"/usr/bin/sleep\0"
       "10\0"sv,
       "/usr/bin/sleep"},
      {"my tool\0--flag\0"sv, "my tool"},
      {""sv, ""},                          // a kernel thread or a zombie
      {"\0x\0"sv, ""},                     // argv[0] given as ""
      {"sshd: user@pts/0"sv, "sshd: user@pts/0"},  // arguments rewritten, no NUL left
  };
  for (const auto& c : cases) EXPECT_EQ(FirstArgument(c.cmdline), c.first);
}

// UTF-8 texts and their UTF-16 decoding.
struct Utf8Case {
  const char* what;
  std::string_view utf8;
  std::u16string_view utf16;
};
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
    ASSERT_EQ(needed, c.utf16.size());
    EXPECT_EQ(std::u16string_view(output, needed), c.utf16);
  }
}

TEST(Utf8ToUtf16, CutShortOutputIsAPrefixWithNoHalfPair) {
  constexpr char16_t kUntouched = 0xAAAA;
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Utf8ToUtf16(c.utf8, nullptr, 0), c.utf16.size());
    for (size_t capacity = 0; capacity <= c.utf16.size() + 1; ++capacity) {
      SCOPED_TRACE(capacity);
      std::vector<char16_t> output(c.utf16.size() + 2, kUntouched);
      EXPECT_EQ(Utf8ToUtf16(c.utf8, output.data(), capacity), c.utf16.size());
      size_t whole = std::min(capacity, c.utf16.size());
      if (whole > 0 && whole < c.utf16.size() && c.utf16[whole - 1] >= 0xD800 &&
          c.utf16[whole - 1] <= 0xDBFF) {
        --whole;  // the pair that did not fit stays out
      }
      EXPECT_EQ(std::u16string_view(output.data(), whole), c.utf16.substr(0, whole));
      for (size_t i = whole; i < output.size(); ++i) EXPECT_EQ(output[i], kUntouched) << i;
    }
  }
}

// The plain bit layout of UTF-8, which also encodes surrogates.
std::string EncodeUtf8(char32_t c) {
  std::string bytes;
  if (c < 0x80) {
    bytes += static_cast<char>(c);
  } else if (c < 0x800) {
    bytes += static_cast<char>(0xC0 | (c >> 6));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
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
      ASSERT_EQ(output[0], 0xD800 + ((c - 0x10000) >> 10)) << std::hex << uint32_t(c);
      ASSERT_EQ(output[1], 0xDC00 + ((c - 0x10000) & 0x3FF)) << std::hex << uint32_t(c);
    }
  }
}

}  // namespace
}  // namespace tavrel::platform::procfs

namespace tavrel::platform::procfs {
namespace {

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
    EXPECT_EQ(std::string(output), c.utf8);
  }
  char small[4];
  EXPECT_TRUE(Utf16ToUtf8(u"abc", 3, small, 4));
  EXPECT_FALSE(Utf16ToUtf8(u"abcd", 4, small, 4));
  EXPECT_FALSE(Utf16ToUtf8(u"\u20ac", 1, small, 3));
}

}  // namespace
}  // namespace tavrel::platform::procfs
