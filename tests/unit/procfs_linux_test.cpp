// The /proc parsers, on literal texts of the kernel's formats.

#include "linux/procfs_linux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrel::platform::procfs {
namespace {

using namespace std::literals;

// The processor query's records from /proc/stat: each processor's at its
// number, an offline one's all zeros, the count one more than the highest
// number, and the mask the online ones.
TEST(ProcStat, ProcessorRecordsAtTheirNumbers) {
  struct Times {
    LONGLONG idle, kernel, user;
  };
  constexpr Times kNone = {0, 0, 0};
  constexpr Times kCpu0 = {4020, 4125, 205};  // cpu0's line below, one tick a 100 ns
  constexpr Times kCpu1 = {10, 15, 7};
  constexpr Times kCpu2 = {5020, 5226, 305};
  constexpr size_t kRoom = 4;
  const std::string cpu0 = "cpu0 200 5 100 4000 20 2 3 0 0 0\n";
  const std::string cpu1 = "cpu1 7 0 5 10\n";  // an older kernel's four fields
  const std::string cpu2 = "cpu2 300 5 200 5000 20 3 3 0 0 0\n";
  const std::string summary = "cpu  500 10 300 9000 40 5 6 0 0 0\n";
  const std::string rest = "intr 123456 0 0 0\nctxt 99\ncpu3 1 2 3 4\n";
  const struct {
    const char* what;
    std::string text;
    size_t capacity;
    Times records[kRoom];  // those beyond the capacity stay as they were
    size_t count;
    uint64_t online;
  } cases[] = {
      {"cpu1 offline", summary + cpu0 + cpu2 + rest, kRoom, {kCpu0, kNone, kCpu2, kNone}, 3,
       0b101},
      {"cpu0 offline", summary + cpu1 + rest, kRoom, {kNone, kCpu1, kNone, kNone}, 2, 0b10},
      {"every processor", summary + cpu0 + cpu1 + cpu2, kRoom, {kCpu0, kCpu1, kCpu2, kNone}, 3,
       0b111},
      {"a buffer too short", summary + cpu0 + cpu2 + rest, 2, {kCpu0, kNone}, 3, 0b101},
      {"no room at all", summary + cpu0 + cpu2, 0, {}, 3, 0b101},
      {"malformed lines are no processor", summary + "cpu1x 1 2 3 4\ncpu1 1 2 3\n" + cpu2, kRoom,
       {kNone, kNone, kCpu2, kNone}, 3, 0b100},
      {"the highest number the kernel allows", cpu0 + "cpu8191 1 2 3 4\n", kRoom,
       {kCpu0, kNone, kNone, kNone}, 8192, 0b1},
      {"a number beyond it", cpu0 + "cpu8192 1 2 3 4\ncpu4000000000 1 2 3 4\n", kRoom,
       {kCpu0, kNone, kNone, kNone}, 1, 0b1},
      {"an empty line ends them", cpu0 + "\n" + cpu2, kRoom, {kCpu0, kNone, kNone, kNone}, 1,
       0b1},
      {"no processor lines", "intr 1\n", kRoom, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fed the whole text, as a test has it, and a line at a time, as the
    // layer reads the file.
    for (const bool byLine : {false, true}) {
      SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION records[kRoom];
      std::memset(records, 0xA5, sizeof records);
      ProcessorRecords layout(10000000, records, c.capacity);
      if (byLine) {
        std::string_view text = c.text;
        while (!text.empty() && layout.Feed(NextLine(&text))) {
        }
      } else {
        layout.Feed(c.text);
      }
      EXPECT_EQ(layout.count(), c.count);
      EXPECT_EQ(layout.fits(), c.count <= c.capacity);
      EXPECT_EQ(layout.online(), c.online);
      for (size_t i = 0; i < kRoom; ++i) {
        const auto& record = records[i];
        if (i >= c.capacity) {
          EXPECT_EQ(record.IdleTime.QuadPart, LONGLONG(0xA5A5A5A5A5A5A5A5ull)) << "record " << i;
          continue;
        }
        EXPECT_EQ(record.IdleTime.QuadPart, c.records[i].idle) << "record " << i;
        EXPECT_EQ(record.KernelTime.QuadPart, c.records[i].kernel) << "record " << i;
        EXPECT_EQ(record.UserTime.QuadPart, c.records[i].user) << "record " << i;
      }
    }
  }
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

// The value of `name` from a whole environ text, fed at once or a byte at a
// time; "(none)" when the text does not hold it.
std::u16string EnvironmentValueOf(std::string_view text, std::string_view name, size_t piece) {
  std::u16string value(text.size() + 1, u'?');
  EnvironmentValue parser(name, value.data(), value.size());
  for (size_t at = 0; at < text.size(); at += piece) {
    if (parser.Feed(text.substr(at, piece))) break;
  }
  size_t length = 0;
  if (!parser.Finish(&length)) return u"(none)";
  value.resize(length);
  return value;
}

TEST(Environ, OneVariablesValueFedInPieces) {
  const struct {
    std::string_view text, name;
    std::u16string_view value;
  } cases[] = {
      {"A=1\0PATH=/bin\0B=2\0"sv, "PATH", u"/bin"},
      {"X=1\0X=2\0"sv, "X", u"1"},                  // the first entry counts
      {"PATHX=no\0PATH=yes\0"sv, "PATH", u"yes"},   // a longer name is another
      {"XPATH=no\0"sv, "PATH", u"(none)"},
      {"A=PATH=no\0"sv, "PATH", u"(none)"},         // in a value, not a name
      {"PATH\0"sv, "PATH", u"(none)"},
      {"A=1\0PATH=/bin"sv, "PATH", u"/bin"},        // the last entry without its NUL
      {"PATH=\0"sv, "PATH", u""},
      {"A=1\0"sv, "PATH", u"(none)"},
      {""sv, "PATH", u"(none)"},
      {"N=a\xC3\xA9\xF0\x9F\x98\x80\0"sv, "N", u"a\u00E9\U0001F600"},
      {"N=\xE2\x82\0"sv, "N", u"\uFFFD"},
      {"\xC3\xA9=1\0"sv, "\xC3\xA9", u"1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(EnvironmentValueOf(c.text, c.name, c.text.size() + 1), c.value);
    EXPECT_EQ(EnvironmentValueOf(c.text, c.name, 1), c.value);
  }
}

TEST(Environ, LongValuesConvertWholeAndCutToTheRoom) {
  // Longer than the parser's window, with sequences across its edges.
  std::string text = "A=1";
  text += '\0';
  text += "LONG=";
  std::u16string expected;
  for (int i = 0; i < 700; ++i) {
    text += "a\xE2\x82\xAC\xF0\x9F\x98\x80";
    expected += u"a\u20AC\U0001F600";
  }
  text += '\0';
  EXPECT_EQ(EnvironmentValueOf(text, "LONG", text.size()), expected);
  EXPECT_EQ(EnvironmentValueOf(text, "LONG", 7), expected);

  // The leading units that fit, never half a pair; the length counts them all.
  char16_t value[2] = {u'?', u'?'};
  EnvironmentValue parser("N", value, 2);
  EXPECT_TRUE(parser.Feed("N=a\xF0\x9F\x98\x80" "b\0"sv));
  size_t length = 0;
  ASSERT_TRUE(parser.Finish(&length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(value[0], u'a');
  EXPECT_EQ(value[1], u'?');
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

TEST(ProcessStat, ProgramStampChangesWithTheProgramAndIsZeroWithoutOne) {
  // Fields after the name, from state to exit_code: flags is field 9,
  // startcode 26, endcode 27, arg_start 48.
  auto line = [](std::string_view name, char state, uint64_t flags, uint64_t startCode,
                 uint64_t endCode, uint64_t argStart) {
    std::string text = "42 (" + std::string(name) + ") " + state + " 1 42 42 0 -1 " +
                       std::to_string(flags) + " 0 0 0 0 5 6 0 0 20 0 1 0 77";
    for (int field = 23; field <= 52; ++field) {
      const uint64_t value = field == 26 ? startCode : field == 27 ? endCode : field == 48 ? argStart : 0;
      text += " " + std::to_string(value);
    }
    return text + "\n";
  };
  auto stamp = [](const std::string& text) {
    ProcessStat stat;
    EXPECT_TRUE(ParseProcessStat(text, &stat)) << text;
    return stat.programStamp;
  };
  const uint64_t shell = stamp(line("sh", 'S', 0x400000, 0x5000, 0x9000, 0x7ffd1000));
  EXPECT_NE(shell, 0u);
  EXPECT_EQ(stamp(line("sh", 'R', 0x400000, 0x5000, 0x9000, 0x7ffd1000)), shell);  // state aside
  // exec: a new name, or new places for the code or the arguments.
  EXPECT_NE(stamp(line("sleep", 'S', 0x400000, 0x5000, 0x9000, 0x7ffd1000)), shell);
  EXPECT_NE(stamp(line("sh", 'S', 0x400000, 0x6000, 0xA000, 0x7ffd1000)), shell);
  // Only the arguments elsewhere: the same program, by the same path.
  EXPECT_EQ(stamp(line("sh", 'S', 0x400000, 0x5000, 0x9000, 0x7ffe2000)), shell);
  // Another user's process: the addresses read 1 and 0; the name serves.
  const uint64_t hidden = stamp(line("sh", 'S', 0x400000, 1, 1, 0));
  EXPECT_NE(hidden, 0u);
  EXPECT_NE(stamp(line("sleep", 'S', 0x400000, 1, 1, 0)), hidden);
  // Nothing to compare: a kernel thread, a zombie, a process without memory.
  EXPECT_EQ(stamp(line("kworker/0:1-events", 'I', 0x04208060, 0, 0, 0)), 0u);
  EXPECT_EQ(stamp(line("sh", 'Z', 0x40040c, 0x5000, 0x9000, 0x7ffd1000)), 0u);
  EXPECT_EQ(stamp(line("sh", 'S', 0x400000, 0, 0, 0)), 0u);
  // A kernel older than the code fields: the name alone.
  EXPECT_NE(stamp("42 (sh) S 1 42 42 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 77\n"), 0u);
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

TEST(ProcessStat, CommandNameIsWhatLiesBetweenTheFirstAndLastParenthesis) {
  const struct {
    std::string_view stat, name;
  } cases[] = {
      {"42 (sleep) S 1 42 42 0 -1\n", "sleep"},
      {"42 (a) b) (c) R 1\n", "a) b) (c"},    // the process's own parentheses
      {"42 (/usr/sbin/sshd) S 1\n", "/usr/sbin/sshd"},
      {"42 () S 1\n", ""},
      {"42 )x( S 1\n", ""},                   // no name between them
      {"42 sleep S 1\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandName(c.stat), c.name) << c.stat;
}

// A stat line with the given name, state, parent and flags (field 9).
std::string StatLine(std::string_view name, char state, int parent, uint64_t flags) {
  return "42 (" + std::string(name) + ") " + state + " " + std::to_string(parent) +
         " 42 42 0 -1 " + std::to_string(flags) +
         " 0 0 0 0 5 6 0 0 20 0 1 0 77 0 0 0 4096 8192\n";
}

TEST(ProcessStat, ShownNameTellsAKernelThreadByItsFlagAlone) {
  constexpr uint64_t kKernelThread = 0x00200000;
  constexpr uint64_t kUser = 0x00400100;  // PF_RANDOMIZE | PF_SUPERPRIV
  const struct {
    const char* what;
    std::string text;
    std::string_view shown;
  } cases[] = {
      {"a kernel thread", StatLine("kworker/0:1-events", 'I', 2, kUser | kKernelThread),
       "[kworker/0:1-events]"},
      {"kthreadd", StatLine("kthreadd", 'S', 0, kKernelThread), "[kthreadd]"},
      {"a user process named after one", StatLine("kworker/0:1", 'S', 1, kUser), "(kworker/0:1)"},
      {"a helper the kernel started, parent 2", StatLine("modprobe", 'S', 2, kUser), "(modprobe)"},
      {"a zombie", StatLine("sh", 'Z', 1, 0x0040040c), "(sh)"},
      {"its own brackets and parentheses", StatLine("[x] (y", 'S', 1, kUser), "([x] (y)"},
      {"a name like a path", StatLine("/usr/bin/passwd", 'S', 1, kUser), "(/usr/bin/passwd)"},
      {"an empty name", StatLine("", 'S', 1, kUser), "()"},
      {"malformed", "42 (sh) S 1 42", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char name[64];
    const size_t length = ShownName(c.text, name, sizeof name);
    EXPECT_EQ(std::string_view(name, length), c.shown);
    ProcessStat stat;
    if (!c.shown.empty()) {
      ASSERT_TRUE(ParseProcessStat(c.text, &stat));
      EXPECT_EQ(stat.kernelThread, c.shown.front() == '[');
    }
  }
  // Whole or not at all.
  char name[6];
  EXPECT_EQ(ShownName(StatLine("sleep", 'S', 1, kUser), name, 6), 0u);
  EXPECT_EQ(ShownName(StatLine("slee", 'S', 1, kUser), name, 6), 6u);
}

TEST(MountInfo, LinesGiveTheIdTheRootAndTheMountPoint) {
  const struct {
    std::string_view line;
    uint64_t id;
    std::string_view root, mountPoint;
  } cases[] = {
      {"32 2 254:0 / / rw,relatime - ext4 /dev/vda rw", 32, "/", "/"},
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", 36,
       "/mnt1", "/mnt2"},
      {"40 32 0:50 / /mnt/a\\040b rw shared:7 - tmpfs tmpfs rw", 40, "/", "/mnt/a\\040b"},
      // The start of a line cut to the read: the fields serve.
      {"61 32 0:70 / /var/lib/docker/overlay2/abc/merged rw - overlay overlay rw,lowerdir=", 61,
       "/", "/var/lib/docker/overlay2/abc/merged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    MountLine mount;
    ASSERT_TRUE(ParseMountLine(c.line, &mount));
    EXPECT_EQ(mount.id, c.id);
    EXPECT_EQ(mount.root, c.root);
    EXPECT_EQ(mount.mountPoint, c.mountPoint);
  }
  const std::string_view malformed[] = {
      "", "x 2 254:0 / / rw", "32 2 254:0 / /", "32 2 254:0 / /mnt/cut-inside", "32 2 2540 / / rw",
      "32 2 254:0 root / rw", "32 2 254:0 / mnt rw", "32 254:0 / / rw",
  };
  for (const std::string_view line : malformed) {
    SCOPED_TRACE(std::string(line));
    MountLine mount;
    mount.id = 9;
    EXPECT_FALSE(ParseMountLine(line, &mount));
    EXPECT_EQ(mount.id, 9u);
  }
}

TEST(MountInfo, PathUnderAMountPointAsMountinfoWritesIt) {
  const struct {
    std::string_view path, mountPoint;
    bool under;
  } cases[] = {
      {"/usr/bin/sleep", "/", true},
      {"/mnt/data/bin/x", "/mnt/data", true},
      {"/mnt/data", "/mnt/data", true},
      {"/mnt/database/x", "/mnt/data", false},  // where a name ends, not inside one
      {"/mnt", "/mnt/data", false},
      {"/srv/x", "/mnt", false},
      {"/mnt/a b/x", "/mnt/a\\040b", true},  // escaped: blank, tab, line feed, backslash
      {"/mnt/a\tb/x", "/mnt/a\\011b", true},
      {"/mnt/a\\b/x", "/mnt/a\\134b", true},
      {"/mnt/a\\040b/x", "/mnt/a\\040b", false},  // the escape's own text is another path
      {"/mnt/a\\9/x", "/mnt/a\\9", true},         // no escape: as it stands
      {"/mnt/a\\04", "/mnt/a\\04", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathUnderMountPoint(c.path, c.mountPoint), c.under)
        << c.path << " under " << c.mountPoint;
  }
}

TEST(TaskTimes, TicksOfTheKernelsNanoseconds) {
  constexpr uint64_t kTick = 10000000;  // 100 ticks a second
  constexpr uint64_t ms = 1000000;
  struct Case {
    const char* what;
    TaskTimes times;  // user, system, run, previous user, previous system
    uint64_t user, system;
  };
  const Case cases[] = {
      {"the last split still covers the run time: it is handed out",
       {40 * ms, 0, 30 * ms, 25 * ms, 7 * ms}, 2, 0},
      {"no system time sampled: one tick below the run time's",
       {40 * ms, 0, 43 * ms, 0, 0}, 3, 0},
      {"the kernel's split, moved to where whole ticks sum lowest",
       {30 * ms, 10 * ms, 41 * ms, 0, 0}, 3, 0},
      {"the kernel's split already sums lowest", {1 * ms, 9 * ms, 40500000, 0, 0}, 0, 3},
      {"a run time one short of a tick: no split sums lower",
       {30 * ms, 10 * ms, 50 * ms - 1, 0, 0}, 3, 1},
      {"the last split leaves no room to move", {29 * ms, 20 * ms, 49500000, 29 * ms, 20 * ms}, 2,
       2},
      {"no user time sampled", {0, 20 * ms, 25 * ms, 0, 0}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t user = 99, system = 99;
    TicksOfTask(c.times, kTick, &user, &system);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(system, c.system);
    EXPECT_LE(user + system, c.times.runTime / kTick);
    EXPECT_GE(user + system + 1, c.times.runTime / kTick);
  }
}

// The kernel's reading of /proc/<pid>/stat, as it splits a process's run
// time in the proportion of its sampled user and system time, never below
// its last split on either side, and keeps that split.
struct KernelSplit {
  uint64_t user = 0, system = 0;
  uint64_t Read(uint64_t sampledUser, uint64_t sampledSystem, uint64_t run, uint64_t tick) {
    if (user + system < run) {
      uint64_t s = sampledSystem == 0 ? 0
                   : sampledUser == 0 ? run
                                      : static_cast<uint64_t>(static_cast<unsigned __int128>(
                                                                  sampledSystem) *
                                                              run / (sampledSystem + sampledUser));
      if (s < system) s = system;
      uint64_t u = run - s;
      if (u < user) {
        u = user;
        s = run - u;
      }
      user = u;
      system = s;
    }
    return user / tick + system / tick;
  }
};

TEST(TaskTimes, EveryReadingLiesBetweenTheReadingsOfProcAroundIt) {
  // A process whose sampled times and run time grow at random, read through
  // /proc (which keeps its split) and here (which cannot) in turn: each
  // reading here is at least the last of /proc and at most the next.
  constexpr uint64_t kTick = 10000000;
  uint64_t seed = 12345;
  auto next = [&seed](uint64_t below) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % below;
  };
  for (int process = 0; process < 200; ++process) {
    KernelSplit kernel;
    uint64_t sampledUser = 0, sampledSystem = 0, run = 0;
    uint64_t lastProc = 0;
    uint64_t pending = 0;  // the highest reading here since the last of /proc
    bool anyPending = false;
    for (int step = 0; step < 300; ++step) {
      // Growth of a few scheduler ticks (4 ms) on either side, and a run time
      // that lags or leads the samples.
      const uint64_t userGrowth = next(3) * 4000000, systemGrowth = next(2) * 4000000;
      sampledUser += userGrowth;
      sampledSystem += systemGrowth;
      run += userGrowth + systemGrowth + next(3000000);
      if (next(3) == 0) {
        const uint64_t proc = kernel.Read(sampledUser, sampledSystem, run, kTick);
        ASSERT_GE(proc, lastProc);
        if (anyPending) {
          ASSERT_LE(pending, proc) << "process " << process << " step " << step;
        }
        lastProc = proc;
        anyPending = false;
      } else {
        uint64_t user = 0, system = 0;
        TicksOfTask({sampledUser, sampledSystem, run, kernel.user, kernel.system}, kTick, &user,
                    &system);
        ASSERT_GE(user + system, lastProc) << "process " << process << " step " << step;
        ASSERT_GE(user + system, anyPending ? pending : 0);
        pending = user + system;
        anyPending = true;
      }
    }
  }
}

TEST(TaskTimes, StateLettersAsProcShowsThem) {
  const struct {
    uint32_t state, exitState;
    char letter;
  } cases[] = {
      {0x0000, 0, 'R'}, {0x0001, 0, 'S'}, {0x0002, 0, 'D'}, {0x0004, 0, 'T'},
      {0x0008, 0, 't'}, {0x0040, 0, 'P'}, {0x0402, 0, 'I'},
      {0x0080, 0x20, 'Z'},  // dead, a zombie
      {0x0080, 0x10, 'X'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateLetter(c.state, c.exitState), c.letter) << std::hex << c.state;
  }
}

TEST(TimeNamespace, TheBoottimeOffset) {
  int64_t offset = 0;
  ASSERT_TRUE(ParseBoottimeOffset("monotonic 0 0\nboottime 12 500\n", &offset));
  EXPECT_EQ(offset, 12000000500);
  ASSERT_TRUE(ParseBoottimeOffset("monotonic           0         0\n"
                                  "boottime         -5   -250\n",
                                  &offset));
  EXPECT_EQ(offset, -5000000250);
  for (const std::string_view text :
       {""sv, "monotonic 1 2\n"sv, "boottime 1\n"sv, "boottime 1 2 3\n"sv, "boottime x 2\n"sv}) {
    offset = 7;
    EXPECT_FALSE(ParseBoottimeOffset(text, &offset)) << text;
    EXPECT_EQ(offset, 7);
  }
}

TEST(ProcessStanding, SeccompAndEffectiveCapabilitiesOfTheStatus) {
  // As the kernel writes the lines, among others.
  const std::string_view status =
      "Name:\tsh\nUmask:\t0022\nGroups:\t0 1 2 3\nCapInh:\t0000000000000000\n"
      "CapPrm:\t000001ffffffffff\nCapEff:\t000001ffffffffff\nCapBnd:\t000001ffffffffff\n"
      "NStgid:\t4242\nNSpid:\t4242\n"
      "NoNewPrivs:\t0\nSeccomp:\t0\nSeccomp_filters:\t0\nSpeculation_Store_Bypass:\tvulnerable\n";
  ProcessStanding standing;
  ASSERT_TRUE(ParseProcessStanding(status, &standing));
  EXPECT_EQ(standing.seccompMode, 0u);
  EXPECT_EQ(standing.effectiveCapabilities, 0x1ffffffffffull);
  EXPECT_TRUE(standing.procOfOwnNamespace);
  // Under a filter; in a pid namespace below that of the /proc read.
  ASSERT_TRUE(ParseProcessStanding("NStgid:\t4242\t1\nCapEff:\t0000000000000000\nSeccomp:\t2\n",
                                   &standing));
  EXPECT_EQ(standing.seccompMode, 2u);
  EXPECT_EQ(standing.effectiveCapabilities, 0u);
  EXPECT_FALSE(standing.procOfOwnNamespace);
  // Without all three lines (a kernel may lack the seccomp line or the
  // NStgid one), or one not well formed: nothing.
  for (const std::string_view text :
       {""sv, "CapEff:\t0000000000000000\nNStgid:\t1\n"sv, "Seccomp:\t0\nNStgid:\t1\n"sv,
        "CapEff:\t00\nSeccomp:\t0\n"sv, "CapEff:\tzz\nSeccomp:\t0\nNStgid:\t1\n"sv,
        "CapEff:\t00\nSeccomp:\t0 1\nNStgid:\t1\n"sv, "CapEff:\t00\nSeccomp:\t\nNStgid:\t1\n"sv,
        "CapEff:\t00\nSeccomp:\t0\nNStgid:\t\n"sv, "CapEff:\t00\nSeccomp:\t0\nNStgid:\t1 x\n"sv}) {
    standing.seccompMode = 7;
    EXPECT_FALSE(ParseProcessStanding(text, &standing)) << text;
    EXPECT_EQ(standing.seccompMode, 7u);
  }
}

TEST(ProcessStanding, TheIteratorServesOnlyWithoutAFilterWithItsCapabilitiesAndOwnProc) {
  constexpr uint64_t kSysAdmin = uint64_t{1} << 21, kPerfmon = uint64_t{1} << 38,
                     kBpf = uint64_t{1} << 39, kAll = 0x1ffffffffffull;
  const struct {
    uint32_t seccomp;
    uint64_t capabilities;
    bool ownNamespace, may;
  } cases[] = {
      {0, kAll, true, true},               // root
      {0, kBpf | kPerfmon, true, true},    // the two the kernel asks for
      {0, kSysAdmin, true, true},          // which stands in for either
      {0, kBpf | kSysAdmin, true, true},
      {0, kBpf, true, false},              // a tracing program needs CAP_PERFMON too
      {0, kPerfmon, true, false},
      {0, 0, true, false},                 // nobody
      {0, kAll & ~(kSysAdmin | kBpf), true, false},
      {2, kAll, true, false},              // a filter may kill the host for asking
      {1, kAll, true, false},
      {0, kAll, false, false},             // /proc numbers processes otherwise
  };
  for (const auto& c : cases) {
    ProcessStanding standing;
    standing.seccompMode = c.seccomp;
    standing.effectiveCapabilities = c.capabilities;
    standing.procOfOwnNamespace = c.ownNamespace;
    EXPECT_EQ(TaskIteratorMayServe(standing), c.may)
        << c.seccomp << " " << std::hex << c.capabilities << " " << c.ownNamespace;
  }
}

TEST(UserNamespace, OnlyTheInitialOneMapsEveryIdToItself) {
  EXPECT_TRUE(IsInitialUserNamespace("         0          0 4294967295\n"));
  for (const std::string_view text :
       {""sv, "         0       1000          1\n"sv, "         0     100000      65536\n"sv,
        "         0          0 4294967295\n      1000       1000          1\n"sv,
        "0 0 4294967294\n"sv, "0 0\n"sv, "x 0 4294967295\n"sv}) {
    EXPECT_FALSE(IsInitialUserNamespace(text)) << text;
  }
}

}  // namespace
}  // namespace tavrel::platform::procfs
