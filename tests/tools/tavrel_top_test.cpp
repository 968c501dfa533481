// tavrel-top's portable part: its options, the three ways it shows a sample,
// and its sampling loop, run against a module and a terminal of the test's
// own on a clock of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tools/tavrel-top/options.h"
#include "tools/tavrel-top/report.h"
#include "tools/tavrel-top/top.h"

namespace tavrel::top {
namespace {

using std::chrono::milliseconds;

// ---- options

struct GoodOptionsCase {
  std::vector<std::string> args;
  bool json;
  std::optional<uint32_t> top;
  std::optional<uint32_t> count;
  std::string module;
};

TEST(ParseOptions, AcceptsEachOptionInBothFormsAndTheLastWins) {
  const GoodOptionsCase cases[] = {
      {{}, false, std::nullopt, std::nullopt, ""},
      {{"--json", "--top", "5", "--count", "3"}, true, 5, 3, ""},
      {{"--top=0", "--count=1"}, false, 0, 1, ""},
      {{"--top", "7", "--top", "2"}, false, 2, std::nullopt, ""},
      {{"--count", "999999999"}, false, std::nullopt, 999999999, ""},
      {{"--module", "/opt/x/libtavrel.so"}, false, std::nullopt, std::nullopt, "/opt/x/libtavrel.so"},
      {{"--module=C:\\a b\\tavrel.dll"}, false, std::nullopt, std::nullopt, "C:\\a b\\tavrel.dll"},
      {{"--module", "--json"}, false, std::nullopt, std::nullopt, "--json"},
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    ASSERT_TRUE(ParseOptions(c.args, &options, &error)) << error;
    EXPECT_FALSE(options.help);
    EXPECT_EQ(options.json, c.json);
    EXPECT_EQ(options.top, c.top);
    EXPECT_EQ(options.count, c.count);
    EXPECT_EQ(options.module, c.module);
  }
  Options options;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--top", "3", "-h"}, &options, &error));
  EXPECT_TRUE(options.help);
}

TEST(ParseOptions, RejectsWithOneLineNamingTheProblem) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"top"}, "unexpected argument 'top'"},
      {{"--top"}, "--top needs a value"},
      {{"--count", "3", "--module"}, "--module needs a value"},
      {{"--top", "x"}, "--top needs a whole number from 0, not 'x'"},
      {{"--top", "-1"}, "--top needs a whole number from 0"},
      {{"--top", "+1"}, "--top needs a whole number from 0"},
      {{"--top="}, "--top needs a whole number from 0, not ''"},
      {{"--count", "0"}, "--count needs a whole number from 1, not '0'"},
      {{"--count", "1000000000"}, "--count needs a whole number from 1"},
      {{"--count", "99999999999999999999"}, "--count needs a whole number from 1"},
      {{"--count", "2.5"}, "--count needs a whole number from 1"},
      {{"--json=yes"}, "--json takes no value"},
      {{"--module="}, "--module needs a path"},
  };
  for (const auto& [args, message] : cases) {
    Options options;
    options.json = true;  // untouched on failure
    std::string error;
    EXPECT_FALSE(ParseOptions(args, &options, &error)) << message;
    EXPECT_NE(error.find(message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_TRUE(options.json);
  }
}

struct ListenCase {
  std::vector<std::string> args;
  std::string host;
  uint16_t port;
  uint32_t metricsTop;
};

TEST(ParseOptions, ListenAddressesMetricsTopAndVersion) {
  const ListenCase cases[] = {
      {{"--listen", "9464"}, "127.0.0.1", 9464, 20},
      {{"--listen", ":9464"}, "", 9464, 20},
      {{"--listen=0.0.0.0:0", "--metrics-top", "0"}, "0.0.0.0", 0, 0},
      {{"--listen", "[::1]:65535", "--metrics-top=7"}, "::1", 65535, 7},
      {{"--listen", "[::]:80"}, "::", 80, 20},
      {{"--listen", "localhost:1", "--module", "m.so"}, "localhost", 1, 20},
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    ASSERT_TRUE(ParseOptions(c.args, &options, &error)) << error;
    ASSERT_TRUE(options.listen.has_value()) << c.args[1];
    EXPECT_EQ(options.listen->host, c.host) << c.args[1];
    EXPECT_EQ(options.listen->port, c.port) << c.args[1];
    EXPECT_EQ(options.metricsTop, c.metricsTop) << c.args[1];
  }
  Options options;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--version"}, &options, &error));
  EXPECT_TRUE(options.version);
  EXPECT_FALSE(options.listen.has_value());
  EXPECT_EQ(std::string(kVersionLine), std::string("tavrel-top ") + TAVREL_VERSION_STRING + "\n");

  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"--listen", "x"}, "--listen needs a port from 0 to 65535, not 'x'"},
      {{"--listen", "1.2.3.4:65536"}, "--listen needs a port from 0 to 65535, not '65536'"},
      {{"--listen", "host:"}, "--listen needs a port from 0 to 65535, not ''"},
      {{"--listen", "::1:80"}, "--listen needs an IPv6 address in brackets"},
      {{"--listen", "[::1:80"}, "--listen needs [ADDRESS:]PORT, not '[::1:80'"},
      {{"--listen", "[]:80"}, "--listen needs [ADDRESS:]PORT"},
      {{"--listen", "1", "--json"}, "--listen serves the figures and shows none"},
      {{"--count", "2", "--listen", "1"}, "it takes no --json, --top or --count"},
      {{"--metrics-top", "5"}, "--metrics-top needs --listen"},
      {{"--listen", "1", "--metrics-top", "-1"}, "--metrics-top needs a whole number from 0"},
      {{"--version=1"}, "--version takes no value"},
  };
  for (const auto& [args, message] : bad) {
    Options untouched;
    EXPECT_FALSE(ParseOptions(args, &untouched, &error)) << message;
    EXPECT_NE(error.find(message), std::string::npos) << error;
    EXPECT_FALSE(untouched.listen.has_value());
  }
}

// ---- showing a sample

// Code points of valid UTF-8.
size_t Columns(const std::string& utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

Sample ThreeProcesses() {
  Sample sample;
  sample.cpu = 37;
  sample.memory = 41;
  sample.processors = 16;
  sample.processes = {
      {4242, 0xFFFFFFFFu, "C:\\Program Files\\\"q\"\\x.exe"},
      {7, 25, "/opt/caf\xC3\xA9/line\nbreak\x1b[2J"},
      {1, 0, ""},
  };
  return sample;
}

TEST(JsonLine, OneObjectPerSampleWithEscapedPathsAndNullForMissingFigures) {
  EXPECT_EQ(JsonLine(ThreeProcesses(), SIZE_MAX),
            "{\"cpu\":37,\"memory\":41,\"processors\":16,\"processCount\":3,\"processes\":["
            "{\"pid\":4242,\"cpu\":4294967295,\"path\":\"C:\\\\Program Files\\\\\\\"q\\\"\\\\x.exe\"},"
            "{\"pid\":7,\"cpu\":25,\"path\":\"/opt/caf\xC3\xA9/line\\nbreak\\u001b[2J\"},"
            "{\"pid\":1,\"cpu\":0,\"path\":\"\"}]}\n");

  Sample partial = ThreeProcesses();
  partial.cpu = -3;  // not clamped by the module, nor here
  partial.memory.reset();
  EXPECT_EQ(JsonLine(partial, 1),
            "{\"cpu\":-3,\"memory\":null,\"processors\":16,\"processCount\":3,\"processes\":["
            "{\"pid\":4242,\"cpu\":4294967295,\"path\":\"C:\\\\Program Files\\\\\\\"q\\\"\\\\x.exe\"}]}\n");
  EXPECT_EQ(JsonLine(Sample{}, 0),
            "{\"cpu\":null,\"memory\":null,\"processors\":null,\"processCount\":0,"
            "\"processes\":[]}\n");
}

TEST(PlainText, HeaderColumnsRowsAndControlCharactersReplaced) {
  EXPECT_EQ(PlainText(ThreeProcesses(), SIZE_MAX),
            "cpu  37% of 16 processors  memory  41%  processes 3\n"
            "    PID  CPU%  PATH\n"
            "   4242 4294967295  C:\\Program Files\\\"q\"\\x.exe\n"
            "      7    25  /opt/caf\xC3\xA9/line?break?[2J\n"
            "      1     0  -\n"
            "\n");
  Sample partial = ThreeProcesses();
  partial.memory.reset();
  partial.processors = 1;
  EXPECT_EQ(PlainText(partial, 0),
            "cpu  37% of 1 processor  memory   -%  processes 3\n"
            "    PID  CPU%  PATH\n"
            "\n");
}

TEST(Printable, ReplacesC0DelAndC1ButKeepsOtherText) {
  EXPECT_EQ(Printable(std::string("a\0b\tc\x7f" "d\xC2\x80" "e\xC2\x9F" "f\xC2\xA0\xC3\xA9\xE2\x80\xA6", 20)),
            "a?b?c?d?e?f\xC2\xA0\xC3\xA9\xE2\x80\xA6");
}

struct FrameCase {
  size_t width;
  size_t height;
  size_t maxRows;
  size_t rows;  // process rows expected
};

TEST(ScreenLines, FitsTheScreenAndShowsTheBusiestFirst) {
  Sample sample = ThreeProcesses();
  sample.processes[0].path =
      "/usr/lib/a-rather-long-folder-name/and-another-one-below-it/program-name";
  const FrameCase cases[] = {
      {100, 30, SIZE_MAX, 3}, {100, 30, 2, 2}, {100, 8, SIZE_MAX, 2}, {100, 6, SIZE_MAX, 0},
      {100, 3, SIZE_MAX, 0},  {40, 30, SIZE_MAX, 3}, {15, 30, SIZE_MAX, 3}, {5, 30, 1, 1},
      {1, 1, SIZE_MAX, 0},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = ScreenLines(&sample, c.width, c.height, c.maxRows);
    const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_EQ(lines.size(), std::min<size_t>(c.height, 6 + c.rows)) << where;
    for (const std::string& line : lines) {
      EXPECT_LE(Columns(line), c.width) << where << ": " << line;
      for (const char ch : line) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << where;
    }
    if (c.height >= 4) {
      EXPECT_EQ(lines[3], std::string("Processes 3").substr(0, c.width)) << where;
    }
  }

  EXPECT_EQ(ScreenLines(&sample, 80, 30, SIZE_MAX)[1],
            "CPU     37% [###########...................] of 16 processors");
  const std::vector<std::string> lines = ScreenLines(&sample, 40, 30, SIZE_MAX);
  EXPECT_EQ(lines[1], "CPU     37% [#########.................]");
  EXPECT_EQ(lines[2], "Memory  41% [##########................]");
  EXPECT_EQ(lines[5], "    PID  CPU%  PATH");
  // The path's end, the program's name, is kept, also beside a usage wider
  // than its column.
  EXPECT_EQ(lines[6], "   4242 4294967295  /usr/l\xE2\x80\xA6/program-name");
  EXPECT_EQ(lines[7], "      7    25  /opt/caf\xC3\xA9/line?break?[2J");
  EXPECT_EQ(lines[8], "      1     0  -");
}

TEST(ScreenLines, WaitingFrameBeforeTheFirstSample) {
  const std::vector<std::string> lines = ScreenLines(nullptr, 80, 24, SIZE_MAX);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("tavrel-top", 0), 0u);
  EXPECT_EQ(lines[1], "waiting for the first sample\xE2\x80\xA6");
  EXPECT_EQ(ScreenLines(nullptr, 80, 1, SIZE_MAX).size(), 1u);
}

// ---- the sampling loop

// A terminal on a clock that jumps to each deadline at once, with scripted
// user events.
class FakeTerminal : public Terminal {
 public:
  struct Output {
    milliseconds at;
    std::string text;
  };

  Clock::time_point Now() override { return now_; }
  milliseconds Elapsed() const {
    return std::chrono::duration_cast<milliseconds>(now_ - Clock::time_point());
  }

  Event WaitUntil(Clock::time_point deadline) override {
    if (!events_.empty() && Clock::time_point(events_.front().first) <= deadline) {
      now_ = std::max(now_, Clock::time_point(events_.front().first));
      const Event event = events_.front().second;
      events_.erase(events_.begin());
      return event;
    }
    now_ = std::max(now_, deadline);
    return Event::kTimeout;
  }
  bool Write(std::string_view utf8) override {
    writes.push_back({Elapsed(), std::string(utf8)});
    return writable;
  }
  size_t Width() override { return 80; }
  size_t Height() override { return height; }
  bool Draw(const std::vector<std::string>& lines) override {
    std::string frame;
    for (const auto& line : lines) frame += line + "\n";
    frames.push_back({Elapsed(), frame});
    return true;
  }
  void Leave() override { leftAt.push_back(writes.size()); }

  void At(milliseconds when, Event event) { events_.push_back({when, event}); }

  std::vector<Output> writes;
  std::vector<Output> frames;
  std::vector<size_t> leftAt;  // writes made before each Leave
  bool writable = true;
  size_t height = 24;

 private:
  Clock::time_point now_;
  std::vector<std::pair<milliseconds, Event>> events_;
};

// The module, as the test scripts it; one at a time, as the exports are.
struct FakeModule {
  std::vector<std::string> calls;
  int32_t initResult = 1;
  int32_t startResult = 1;
  // The process table's size at a time since the start.
  std::function<int32_t(milliseconds)> tableSize = [](milliseconds) { return 0; };
  // From when on since the start the processes show their CPU usage (until
  // then 0, as in the cycle that fills the table).
  milliseconds measuredFrom{0};
  FakeTerminal* terminal = nullptr;
  milliseconds startedAt{0};
  int reads = 0;
  int frees = 0;
};
FakeModule* fake = nullptr;

int32_t TAVREL_CALL FakeInit() {
  fake->calls.push_back("Init");
  return fake->initResult;
}
int32_t TAVREL_CALL FakeStart() {
  fake->calls.push_back("Start");
  fake->startedAt = fake->terminal->Elapsed();
  return fake->startResult;
}
void TAVREL_CALL FakeStop() { fake->calls.push_back("Stop"); }
void TAVREL_CALL FakeUninit() { fake->calls.push_back("Uninit"); }
int32_t TAVREL_CALL FakeGetCpuMemoryUsage(int32_t usage[2]) {
  usage[0] = 12;
  usage[1] = 34;
  return 1;
}
int32_t TAVREL_CALL FakeGetProcessUsage(ProcessUsageRecord** outArray, int32_t* outCount) {
  ++fake->reads;
  const int32_t count = fake->tableSize(fake->terminal->Elapsed() - fake->startedAt);
  if (count == 0) return 0;
  auto* array = static_cast<ProcessUsageRecord*>(::operator new(count * sizeof(ProcessUsageRecord)));
  std::memset(static_cast<void*>(array), 0, count * sizeof(ProcessUsageRecord));
  for (int32_t i = 0; i < count; ++i) {
    array[i].processId = static_cast<uint32_t>(100 + i);
    array[i].cpuUsage = fake->terminal->Elapsed() - fake->startedAt >= fake->measuredFrom
                            ? static_cast<uint32_t>(count - i)
                            : 0;
    const char16_t path[] = u"/bin/p";
    std::copy(path, path + 6, array[i].imagePath);
  }
  *outArray = array;
  *outCount = count;
  return 1;
}
void TAVREL_CALL FakeFreeProcessUsage(ProcessUsageRecord* array) {
  ++fake->frees;
  ::operator delete(array);
}
int32_t TAVREL_CALL FakeFnTavrel() { return 42; }

class RunTopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module.terminal = &terminal;
    fake = &module;
    api = {FakeInit,          FakeStart,           FakeStop,
           FakeUninit,        FakeGetCpuMemoryUsage, FakeGetProcessUsage,
           FakeFreeProcessUsage, FakeFnTavrel};
  }
  void TearDown() override { fake = nullptr; }

  int Run(const std::vector<std::string>& args, OutputMode mode) {
    Options options;
    std::string parseError;
    EXPECT_TRUE(ParseOptions(args, &options, &parseError)) << parseError;
    return RunTop(options, mode, api, 8, terminal, &error);
  }
  std::vector<milliseconds> WriteTimes() const {
    std::vector<milliseconds> times;
    for (const auto& write : terminal.writes) times.push_back(write.at);
    return times;
  }

  FakeTerminal terminal;
  FakeModule module;
  ModuleApi api;
  std::string error;
  const std::vector<std::string> lifecycle = {"Init", "Start", "Stop", "Uninit"};
};

TEST_F(RunTopTest, CountsSamplesFromTheReadAfterTheFirstTableOnceASecond) {
  module.tableSize = [](milliseconds since) { return since >= milliseconds(2000) ? 3 : 0; };
  ASSERT_EQ(Run({"--json", "--count", "3"}, OutputMode::kJson), 0);
  EXPECT_EQ(module.calls, lifecycle);
  // The read at 1.5 s finds no table yet, the one at 2.5 s the table of the
  // cycle that filled it, whose processes all show 0: neither is shown.
  EXPECT_EQ(WriteTimes(), (std::vector<milliseconds>{milliseconds(3500), milliseconds(4500),
                                                     milliseconds(5500)}));
  EXPECT_EQ(module.reads, 5);
  EXPECT_EQ(module.frees, 4);  // every array given back through the module
  EXPECT_EQ(terminal.writes[0].text,
            "{\"cpu\":12,\"memory\":34,\"processors\":8,\"processCount\":3,\"processes\":[{\"pid\":100,\"cpu\":3,\"path\":\"/bin/p\"},"
            "{\"pid\":101,\"cpu\":2,\"path\":\"/bin/p\"},{\"pid\":102,\"cpu\":1,\"path\":\"/bin/p\"}]}\n");
  EXPECT_TRUE(terminal.frames.empty());
  EXPECT_TRUE(terminal.leftAt.empty());
}

TEST_F(RunTopTest, AReadWhoseProcessesAllShowZeroWaitsForTheNextUpToTwoAfterTheFirstTable) {
  module.tableSize = [](milliseconds since) { return since >= milliseconds(2000) ? 2 : 0; };
  // A loaded machine: the cycle that measures the processes comes after the
  // read at 3.5 s.
  module.measuredFrom = milliseconds(3700);
  ASSERT_EQ(Run({"--json", "--count", "1"}, OutputMode::kJson), 0);
  EXPECT_EQ(WriteTimes(), std::vector<milliseconds>{milliseconds(4500)});
  EXPECT_NE(terminal.writes[0].text.find("\"cpu\":2,"), std::string::npos);

  // A machine where every process truly shows 0: the second read after the
  // first table is shown.
  terminal.writes.clear();
  module.calls.clear();
  module.measuredFrom = milliseconds(INT32_MAX);
  ASSERT_EQ(Run({"--json", "--count", "1"}, OutputMode::kJson), 0);
  EXPECT_EQ(WriteTimes(), std::vector<milliseconds>{milliseconds(4500 + 4500)});
  EXPECT_NE(terminal.writes[0].text.find("\"cpu\":0,"), std::string::npos);
}

TEST_F(RunTopTest, AModuleWithoutProcessesIsShownFromFiveAndAHalfSeconds) {
  ASSERT_EQ(Run({"--count", "2"}, OutputMode::kPlain), 0);
  EXPECT_EQ(WriteTimes(), (std::vector<milliseconds>{milliseconds(5500), milliseconds(6500)}));
  EXPECT_EQ(terminal.writes[0].text,
            "cpu  12% of 8 processors  memory  34%  processes 0\n    PID  CPU%  PATH\n\n");
  EXPECT_EQ(module.calls, lifecycle);
}

TEST_F(RunTopTest, ATableThatEmptiesAgainIsStillShown) {
  module.tableSize = [](milliseconds since) {
    return since >= milliseconds(2000) && since < milliseconds(3000) ? 1 : 0;
  };
  ASSERT_EQ(Run({"--json", "--count", "2"}, OutputMode::kJson), 0);
  ASSERT_EQ(WriteTimes(), (std::vector<milliseconds>{milliseconds(4500), milliseconds(5500)}));
  EXPECT_NE(terminal.writes[0].text.find("\"processes\":[]"), std::string::npos);
}

TEST_F(RunTopTest, QuitStopsAtOnceWithTheModuleStoppedAndDestroyed) {
  module.tableSize = [](milliseconds) { return 2; };
  terminal.At(milliseconds(3700), Terminal::Event::kQuit);
  ASSERT_EQ(Run({"--json"}, OutputMode::kJson), 0);
  EXPECT_EQ(WriteTimes(), (std::vector<milliseconds>{milliseconds(2500), milliseconds(3500)}));
  EXPECT_EQ(module.calls, lifecycle);
  EXPECT_EQ(terminal.Elapsed(), milliseconds(3700));
}

TEST_F(RunTopTest, TheFullScreenWaitsRedrawsOnResizeAndLeavesTheLastFrameAfterACount) {
  module.tableSize = [](milliseconds since) { return since >= milliseconds(2000) ? 30 : 0; };
  terminal.At(milliseconds(1800), Terminal::Event::kResize);
  ASSERT_EQ(Run({"--count", "2", "--top", "4"}, OutputMode::kScreen), 0);
  EXPECT_EQ(module.calls, lifecycle);
  // Waiting at once, again on the resize (no read for it), then a sample a
  // second.
  ASSERT_EQ(terminal.frames.size(), 4u);
  EXPECT_EQ(terminal.frames[0].at, milliseconds(0));
  EXPECT_EQ(terminal.frames[1].at, milliseconds(1800));
  EXPECT_NE(terminal.frames[1].text.find("waiting for the first sample"), std::string::npos);
  EXPECT_EQ(terminal.frames[2].at, milliseconds(3500));
  EXPECT_EQ(terminal.frames[3].at, milliseconds(4500));
  EXPECT_EQ(module.reads, 4);
  const std::string& last = terminal.frames[3].text;
  EXPECT_NE(last.find("Processes 30\n"), std::string::npos);
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 6 + 4);
  // The terminal is restored, then the last frame is printed on it.
  EXPECT_EQ(terminal.leftAt, std::vector<size_t>{0});
  ASSERT_EQ(terminal.writes.size(), 1u);
  EXPECT_EQ(terminal.writes[0].text, last);
}

TEST_F(RunTopTest, QuittingTheFullScreenLeavesNothingBehind) {
  terminal.At(milliseconds(500), Terminal::Event::kQuit);
  ASSERT_EQ(Run({"--count", "2"}, OutputMode::kScreen), 0);
  EXPECT_EQ(terminal.frames.size(), 1u);
  EXPECT_TRUE(terminal.writes.empty());
  EXPECT_EQ(module.reads, 0);
  EXPECT_EQ(module.calls, lifecycle);
}

TEST_F(RunTopTest, FailuresToStartAndToWrite) {
  module.initResult = 0;
  EXPECT_EQ(Run({"--json"}, OutputMode::kJson), 1);
  EXPECT_EQ(module.calls, std::vector<std::string>{"Init"});
  EXPECT_EQ(error, "the module's Init failed");

  module.calls.clear();
  module.initResult = 1;
  module.startResult = 0;
  EXPECT_EQ(Run({"--json"}, OutputMode::kJson), 1);
  EXPECT_EQ(module.calls, (std::vector<std::string>{"Init", "Start", "Uninit"}));
  EXPECT_EQ(error, "the module's Start failed");

  // A closed pipe ends the loop; the module is still stopped and destroyed.
  module.calls.clear();
  module.startResult = 1;
  module.tableSize = [](milliseconds) { return 1; };
  terminal.writable = false;
  EXPECT_EQ(Run({"--json"}, OutputMode::kJson), 1);
  EXPECT_EQ(terminal.writes.size(), 1u);
  EXPECT_EQ(module.calls, lifecycle);
}

TEST(ReadSample, CopiesEveryRecordAsValidUtf8AndFreesTheArray) {
  static std::vector<ProcessUsageRecord> records;
  records.assign(2, ProcessUsageRecord{});
  records[0].processId = 9;
  records[0].cpuUsage = 50;
  records[0].lastCpuTime = 1234567;
  // 271 units, the most a record holds: "\xE2\x82\xAC" (euro) and a lone
  // high surrogate at the end.
  for (size_t i = 0; i < 270; ++i) records[0].imagePath[i] = u'\x20AC';
  records[0].imagePath[270] = 0xD800;
  records[1].processId = 10;
  ModuleApi api;
  api.GetCpuMemoryUsage = [](int32_t usage[2]) -> int32_t {
    usage[0] = 5;  // memory left as it was: the system cannot tell
    return 1;
  };
  api.GetProcessUsage = [](ProcessUsageRecord** outArray, int32_t* outCount) -> int32_t {
    auto* array = static_cast<ProcessUsageRecord*>(::operator new(2 * sizeof(ProcessUsageRecord)));
    std::copy(records.begin(), records.end(), array);
    *outArray = array;
    *outCount = 2;
    return 1;
  };
  static int frees = 0;
  api.FreeProcessUsage = [](ProcessUsageRecord* array) {
    ++frees;
    ::operator delete(array);
  };
  const Sample sample = ReadSample(api, std::chrono::steady_clock::time_point(milliseconds(7)));
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(sample.cpu, 5);
  EXPECT_FALSE(sample.memory.has_value());
  ASSERT_EQ(sample.processes.size(), 2u);
  EXPECT_EQ(sample.processes[0].pid, 9u);
  EXPECT_EQ(sample.processes[0].cpu, 50u);
  EXPECT_EQ(sample.processes[0].cpuTime, 1234567);
  EXPECT_EQ(sample.at, std::chrono::steady_clock::time_point(milliseconds(7)));
  std::string expected;
  for (size_t i = 0; i < 270; ++i) expected += "\xE2\x82\xAC";
  EXPECT_EQ(sample.processes[0].path, expected + "\xEF\xBF\xBD");
  EXPECT_EQ(sample.processes[1].path, "");

  api.GetCpuMemoryUsage = [](int32_t*) -> int32_t { return 0; };
  api.GetProcessUsage = [](ProcessUsageRecord**, int32_t*) -> int32_t { return 0; };
  const Sample nothing = ReadSample(api, {});
  EXPECT_FALSE(nothing.cpu.has_value());
  EXPECT_TRUE(nothing.processes.empty());
}

}  // namespace
}  // namespace tavrel::top
