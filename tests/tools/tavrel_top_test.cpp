// tavrel-top's portable part: its options, the plain and JSON output, and its
// sampling loop, run against a module and a terminal of the test's own on a
// clock of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tools/tavrel-top/options.h"
#include "tools/tavrel-top/cpu_time.h"
#include "tools/tavrel-top/report.h"
#include "tools/tavrel-top/top.h"

namespace tavrel::top {
namespace {

using std::chrono::milliseconds;

// ---- options

struct GoodOptionsCase {
  std::vector<std::string> args;
  bool json;
  bool wholeMachine;
  std::optional<uint32_t> top;
  std::optional<uint32_t> count;
  std::string module;
};

TEST(ParseOptions, AcceptsEachOptionInBothFormsAndTheLastWins) {
  const GoodOptionsCase cases[] = {
      {{}, false, false, std::nullopt, std::nullopt, ""},
      {{"--json", "--top", "5", "--count", "3"}, true, false, 5, 3, ""},
      {{"--top=0", "--count=1", "--whole-machine"}, false, true, 0, 1, ""},
      {{"--top", "7", "--top", "2"}, false, false, 2, std::nullopt, ""},
      {{"--count", "999999999"}, false, false, std::nullopt, 999999999, ""},
      {{"--module", "/opt/x/libtavrel.so"}, false, false, std::nullopt, std::nullopt,
       "/opt/x/libtavrel.so"},
      {{"--module=C:\\a b\\tavrel.dll"}, false, false, std::nullopt, std::nullopt,
       "C:\\a b\\tavrel.dll"},
      {{"--module", "--json"}, false, false, std::nullopt, std::nullopt, "--json"},
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    ASSERT_TRUE(ParseOptions(c.args, &options, &error)) << error;
    EXPECT_FALSE(options.help);
    EXPECT_EQ(options.json, c.json);
    EXPECT_EQ(options.wholeMachine, c.wholeMachine);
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
      {{"--whole-machine=1"}, "--whole-machine takes no value"},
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
      {{"--metrics-paths", "5"}, "--metrics-paths needs --listen"},
      {{"--listen", "1", "--metrics-paths", "x"}, "--metrics-paths needs a whole number from 0"},
      {{"--listen", "1", "--whole-machine"}, "--whole-machine is a unit of the shares shown"},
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

TEST(ParseOptions, TheWindowsServiceAndTheArgumentsItServesWith) {
  const std::pair<std::vector<std::string>, Options::Service> cases[] = {
      {{"--install-service", "--listen", ":9464"}, Options::Service::kInstall},
      {{"--listen", "[::1]:80", "--metrics-top=3", "--metrics-paths", "0", "--module",
        "C:\\a b\\t.dll", "--install-service"},
       Options::Service::kInstall},
      {{"--service", "--listen", "127.0.0.1:0"}, Options::Service::kRun},
      {{"--uninstall-service"}, Options::Service::kUninstall},
  };
  for (const auto& [args, service] : cases) {
    Options options;
    std::string error;
    ASSERT_TRUE(ParseOptions(args, &options, &error)) << error;
    EXPECT_EQ(options.service, service) << args[0];
    if (!options.listen) continue;
    // The service is given the arguments that serve as these options do.
    Options served;
    ASSERT_TRUE(ParseOptions(ServeArguments(options), &served, &error)) << error;
    EXPECT_EQ(served.service, Options::Service::kNone);
    EXPECT_EQ(served.listen->host, options.listen->host);
    EXPECT_EQ(served.listen->port, options.listen->port);
    EXPECT_EQ(served.metricsTop, options.metricsTop);
    EXPECT_EQ(served.metricsPaths, options.metricsPaths);
    EXPECT_EQ(served.module, options.module);
  }
  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"--install-service"}, "--install-service needs --listen"},
      {{"--service", "--metrics-top", "1"}, "--metrics-top needs --listen"},
      {{"--service"}, "--service needs --listen"},
      {{"--uninstall-service", "--module", "x"}, "--uninstall-service takes no other option"},
      {{"--install-service", "--uninstall-service"}, "go one at a time"},
      {{"--install-service=1"}, "--install-service takes no value"},
  };
  for (const auto& [args, message] : bad) {
    Options options;
    std::string error;
    EXPECT_FALSE(ParseOptions(args, &options, &error)) << message;
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

// ---- showing a reading

// Four processes read a second apart: 4242 busy on one and a half
// processors, 7 on a tenth of one, 1 idle, 9 new.
Reading FourProcesses() {
  constexpr int64_t kSecond = 10'000'000;
  Sample earlier;
  earlier.at = std::chrono::steady_clock::time_point(milliseconds(2500));
  earlier.processes = {{4242, 0, "", 10 * kSecond}, {7, 0, "", 5 * kSecond}, {1, 0, "", kSecond}};
  Sample later;
  later.cpu = 37;
  later.memory = 41;
  later.processors = 16;
  later.at = earlier.at + milliseconds(1000);
  later.time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          milliseconds(1793520309042)));
  later.processes = {
      {9, 0, "/bin/new", 3 * kSecond},
      {1, 0, "", kSecond},
      {7, 25, "/opt/caf\xC3\xA9/line\nbreak\x1b[2J", 5 * kSecond + kSecond / 10},
      {4242, 0xFFFFFFFFu, "C:\\Program Files\\\"q\"\\x.exe", 11 * kSecond + kSecond / 2},
  };
  earlier.processes[0].path = later.processes[3].path;
  earlier.processes[1].path = later.processes[2].path;
  Reading reading{later, {}, std::nullopt};
  reading.growth = GrowthBetween(&earlier, reading.sample);
  return reading;
}

TEST(JsonLine, OneObjectPerSampleBusiestFirstWithEscapedPathsAndNullForWhatIsNotKnown) {
  EXPECT_EQ(JsonLine(FourProcesses(), ShareUnit::kProcessor, SIZE_MAX),
            "{\"time\":\"2026-11-01T08:05:09.042Z\",\"cpu\":37,\"memory\":41,\"processors\":16,"
            "\"shareOf\":\"processor\",\"processCount\":4,\"processes\":["
            "{\"pid\":4242,\"cpu\":4294967295,\"share\":150.0,\"cpuSeconds\":11.5,"
            "\"path\":\"C:\\\\Program Files\\\\\\\"q\\\"\\\\x.exe\"},"
            "{\"pid\":7,\"cpu\":25,\"share\":10.0,\"cpuSeconds\":5.1,"
            "\"path\":\"/opt/caf\xC3\xA9/line\\nbreak\\u001b[2J\"},"
            "{\"pid\":1,\"cpu\":0,\"share\":0.0,\"cpuSeconds\":1,\"path\":\"\"},"
            "{\"pid\":9,\"cpu\":0,\"share\":null,\"cpuSeconds\":3,\"path\":\"/bin/new\"}]}\n");

  Reading partial = FourProcesses();
  partial.sample.cpu = -3;  // not clamped by the module, nor here
  partial.sample.memory.reset();
  EXPECT_EQ(JsonLine(partial, ShareUnit::kMachine, 2),
            "{\"time\":\"2026-11-01T08:05:09.042Z\",\"cpu\":-3,\"memory\":null,\"processors\":16,"
            "\"shareOf\":\"machine\",\"processCount\":4,\"processes\":["
            "{\"pid\":4242,\"cpu\":4294967295,\"share\":9.4,\"cpuSeconds\":11.5,"
            "\"path\":\"C:\\\\Program Files\\\\\\\"q\\\"\\\\x.exe\"},"
            "{\"pid\":7,\"cpu\":25,\"share\":0.6,\"cpuSeconds\":5.1,"
            "\"path\":\"/opt/caf\xC3\xA9/line\\nbreak\\u001b[2J\"}]}\n");
  EXPECT_EQ(JsonLine(Reading{}, ShareUnit::kProcessor, 0),
            "{\"time\":\"1970-01-01T00:00:00.000Z\",\"cpu\":null,\"memory\":null,"
            "\"processors\":null,\"shareOf\":\"processor\",\"processCount\":0,\"processes\":[]}\n");
}

TEST(PlainText, HeaderColumnsRowsBusiestFirstAndControlCharactersReplaced) {
  EXPECT_EQ(PlainText(FourProcesses(), ShareUnit::kProcessor, SIZE_MAX),
            "cpu  37% of 16 processors  memory  41%  processes 4  CPU% of one processor\n"
            "    PID   CPU%  PATH\n"
            "   4242  150.0  C:\\Program Files\\\"q\"\\x.exe\n"
            "      7   10.0  /opt/caf\xC3\xA9/line?break?[2J\n"
            "      1    0.0  -\n"
            "      9      -  /bin/new\n"
            "\n");
  Reading partial = FourProcesses();
  partial.sample.memory.reset();
  partial.sample.processors = 0;  // nothing to share: every share unknown, in pid order
  EXPECT_EQ(PlainText(partial, ShareUnit::kMachine, 1),
            "cpu  37%  memory   -%  processes 4  CPU% of all processors\n"
            "    PID   CPU%  PATH\n"
            "      1      -  -\n"
            "\n");
}

TEST(Printable, ReplacesC0DelAndC1ButKeepsOtherText) {
  EXPECT_EQ(Printable(std::string("a\0b\tc\x7f" "d\xC2\x80" "e\xC2\x9F" "f\xC2\xA0\xC3\xA9\xE2\x80\xA6", 20)),
            "a?b?c?d?e?f\xC2\xA0\xC3\xA9\xE2\x80\xA6");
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
  std::chrono::system_clock::time_point WallClock() override {
    // 2026-11-01T08:05:09.042Z 3.5 s after the start.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            milliseconds(1793520309042 - 3500) + Elapsed()));
  }
  milliseconds Elapsed() const {
    return std::chrono::duration_cast<milliseconds>(now_ - Clock::time_point());
  }

  Event WaitUntil(Clock::time_point deadline, Key* key) override {
    if (!events_.empty() && Clock::time_point(events_.front().at) <= deadline) {
      now_ = std::max(now_, Clock::time_point(events_.front().at));
      const Scripted event = events_.front();
      events_.erase(events_.begin());
      *key = event.key;
      return event.event;
    }
    now_ = std::max(now_, deadline);
    return Event::kTimeout;
  }
  bool Write(std::string_view utf8) override {
    if (writes.size() == failingWrite) throw std::bad_alloc();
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

  void At(milliseconds when, Event event) { events_.push_back({when, event, 0}); }
  void Type(milliseconds when, Key key) { events_.push_back({when, Event::kKey, key}); }

  std::vector<Output> writes;
  std::vector<Output> frames;
  std::vector<size_t> leftAt;  // writes made before each Leave
  bool writable = true;
  size_t failingWrite = SIZE_MAX;  // the write that finds no memory
  size_t height = 24;

 private:
  struct Scripted {
    milliseconds at;
    Event event;
    Key key;
  };
  Clock::time_point now_;
  std::vector<Scripted> events_;
};

// The module, as the test scripts it; one at a time, as the exports are.
// It samples a period after Start, then every `period`; from the sample
// that fills its table on, process i of n (id 100 + i) is busy n - i tenths
// of one processor (its time grows by n - i tenths of the period a sample),
// and shows n - i as the module's usage.
struct FakeModule {
  std::vector<std::string> calls;
  int32_t initResult = 1;
  int32_t startResult = 1;
  // The process table's size at a time since the start.
  std::function<int32_t(milliseconds)> tableSize = [](milliseconds) { return 0; };
  // The time between two of its samples: a second and the cycle's work.
  milliseconds period{1000};
  bool idle = false;        // no process grows
  bool countReads = false;  // the system CPU figure counts the reads
  FakeTerminal* terminal = nullptr;
  milliseconds startedAt{0};
  int reads = 0;
  int frees = 0;

  milliseconds Since() const { return terminal->Elapsed() - startedAt; }
  // The samples taken so far.
  int64_t Samples() const {
    return Since() < milliseconds(1000) ? 0 : 1 + (Since() - milliseconds(1000)) / period;
  }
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
  usage[0] = fake->countReads ? fake->reads : 12;
  usage[1] = 34;
  return 1;
}
int32_t TAVREL_CALL FakeGetProcessUsage(ProcessUsageRecord** outArray, int32_t* outCount) {
  ++fake->reads;
  const int32_t count = fake->tableSize(fake->Since());
  if (count == 0) return 0;
  auto* array = static_cast<ProcessUsageRecord*>(::operator new(count * sizeof(ProcessUsageRecord)));
  std::memset(static_cast<void*>(array), 0, count * sizeof(ProcessUsageRecord));
  for (int32_t i = 0; i < count; ++i) {
    array[i].processId = static_cast<uint32_t>(100 + i);
    array[i].cpuUsage = static_cast<uint32_t>(count - i);
    // A tenth of a millisecond is 1000 units of 100 ns.
    const int64_t growth = fake->idle ? 0 : (count - i) * fake->period.count() * 1000;
    array[i].lastCpuTime = 7'000'000 + fake->Samples() * growth;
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
  std::vector<milliseconds> FrameTimes() const {
    std::vector<milliseconds> times;
    for (const auto& frame : terminal.frames) times.push_back(frame.at);
    return times;
  }

  FakeTerminal terminal;
  FakeModule module;
  ModuleApi api;
  std::string error;
  const std::vector<std::string> lifecycle = {"Init", "Start", "Stop", "Uninit"};
};

std::vector<milliseconds> Ms(std::initializer_list<int> values) {
  std::vector<milliseconds> times;
  for (const int value : values) times.push_back(milliseconds(value));
  return times;
}

TEST_F(RunTopTest, CountsSamplesFromTheReadAfterTheFirstTableOnceASecond) {
  module.tableSize = [](milliseconds since) { return since >= milliseconds(2000) ? 3 : 0; };
  ASSERT_EQ(Run({"--json", "--count", "3"}, OutputMode::kJson), 0);
  EXPECT_EQ(module.calls, lifecycle);
  // The read at 1.5 s finds no table yet, the one at 2.5 s the table, whose
  // growth the next read measures.
  EXPECT_EQ(WriteTimes(), Ms({3500, 4500, 5500}));
  EXPECT_EQ(module.reads, 5);
  EXPECT_EQ(module.frees, 4);  // every array given back through the module
  EXPECT_EQ(terminal.writes[0].text,
            "{\"time\":\"2026-11-01T08:05:09.042Z\",\"cpu\":12,\"memory\":34,\"processors\":8,"
            "\"shareOf\":\"processor\",\"processCount\":3,\"processes\":["
            "{\"pid\":100,\"cpu\":3,\"share\":30.0,\"cpuSeconds\":1.6,\"path\":\"/bin/p\"},"
            "{\"pid\":101,\"cpu\":2,\"share\":20.0,\"cpuSeconds\":1.3,\"path\":\"/bin/p\"},"
            "{\"pid\":102,\"cpu\":1,\"share\":10.0,\"cpuSeconds\":1,\"path\":\"/bin/p\"}]}\n");
  EXPECT_NE(terminal.writes[2].text.find("\"time\":\"2026-11-01T08:05:11.042Z\""),
            std::string::npos);
  EXPECT_TRUE(terminal.frames.empty());
  EXPECT_TRUE(terminal.leftAt.empty());

  // Shares of the whole machine, of the 8 processors.
  terminal.writes.clear();
  ASSERT_EQ(Run({"--json", "--count", "1", "--whole-machine"}, OutputMode::kJson), 0);
  ASSERT_EQ(terminal.writes.size(), 1u);
  EXPECT_NE(terminal.writes[0].text.find("\"shareOf\":\"machine\""), std::string::npos);
  EXPECT_NE(terminal.writes[0].text.find("{\"pid\":100,\"cpu\":3,\"share\":3.8,"),
            std::string::npos);
}

TEST_F(RunTopTest, AReadBeforeTheModulesNextSampleIsNotShownAndSharesAreOfTheModulesPeriod) {
  // The module's period is longer than the beat: 1.25 s, its samples at
  // 1.0, 2.25, 3.5, 4.75, 6.0, 7.25, 8.5, 9.75 and 11.0 s. The reads at 4.5,
  // 7.0 and 9.5 s come a quarter of a second before its next sample and find
  // nothing new; the reads half a period later find that sample. From the
  // second such read on, the time between them over the samples counted
  // between is the period; until then a second, the least it can be.
  module.tableSize = [](milliseconds since) { return since >= milliseconds(2000) ? 2 : 0; };
  module.period = milliseconds(1250);
  ASSERT_EQ(Run({"--json", "--count", "8"}, OutputMode::kJson), 0);
  EXPECT_EQ(WriteTimes(), Ms({3500, 5000, 6000, 7500, 8500, 10000, 11000, 12500}));
  for (size_t i = 0; i < terminal.writes.size(); ++i) {
    const auto& write = terminal.writes[i];
    const bool measured = i >= 3;
    EXPECT_NE(write.text.find(measured ? "{\"pid\":100,\"cpu\":2,\"share\":20.0,"
                                       : "{\"pid\":100,\"cpu\":2,\"share\":25.0,"),
              std::string::npos)
        << write.at.count() << ": " << write.text;
    EXPECT_NE(write.text.find(measured ? "{\"pid\":101,\"cpu\":1,\"share\":10.0,"
                                       : "{\"pid\":101,\"cpu\":1,\"share\":12.5,"),
              std::string::npos)
        << write.at.count() << ": " << write.text;
  }
}

TEST_F(RunTopTest, SharesAreTrueOnceThePeriodIsMeasuredWhateverTheCyclesWork) {
  // The reads that find nothing new come anywhere within a cycle's work
  // before the module's sample: the measure is good to that work over the
  // minute of samples it spans, within the tenth a share is shown to.
  for (const int period : {1000, 1020, 1100, 1200, 1450}) {
    SCOPED_TRACE(period);
    terminal = FakeTerminal();
    module = FakeModule();
    module.terminal = &terminal;
    module.tableSize = [](milliseconds since) { return since >= milliseconds(2000) ? 2 : 0; };
    module.period = milliseconds(period);
    ASSERT_EQ(Run({"--json", "--count", "150"}, OutputMode::kJson), 0);
    ASSERT_EQ(terminal.writes.size(), 150u);
    for (size_t i = 90; i < terminal.writes.size(); ++i) {
      const std::string& text = terminal.writes[i].text;
      const std::string field = "{\"pid\":100,\"cpu\":2,\"share\":";
      const size_t at = text.find(field);
      ASSERT_NE(at, std::string::npos) << text;
      const double share = std::stod(text.substr(at + field.size()));
      EXPECT_NEAR(share, 20.0, 0.1) << terminal.writes[i].at.count() << ": " << text;
    }
  }
}

TEST_F(RunTopTest, AMachineWhereNothingRunsIsShownAfterOneMove) {
  module.tableSize = [](milliseconds since) { return since >= milliseconds(2000) ? 2 : 0; };
  module.idle = true;
  ASSERT_EQ(Run({"--json", "--count", "2"}, OutputMode::kJson), 0);
  // 3.5 s: nothing new, the beat moves; 4.0 s: still nothing, shown; and
  // so on, every second and a half.
  EXPECT_EQ(WriteTimes(), Ms({4000, 5500}));
  EXPECT_NE(terminal.writes[0].text.find("{\"pid\":100,\"cpu\":2,\"share\":0.0,"),
            std::string::npos);
}

TEST_F(RunTopTest, AModuleWithoutProcessesIsShownFromFiveAndAHalfSeconds) {
  ASSERT_EQ(Run({"--count", "2"}, OutputMode::kPlain), 0);
  EXPECT_EQ(WriteTimes(), Ms({5500, 6500}));
  EXPECT_EQ(terminal.writes[0].text,
            "cpu  12% of 8 processors  memory  34%  processes 0  CPU% of one processor\n"
            "    PID   CPU%  PATH\n\n");
  EXPECT_EQ(module.calls, lifecycle);
}

TEST_F(RunTopTest, ATableThatEmptiesAgainIsStillShown) {
  module.tableSize = [](milliseconds since) {
    return since >= milliseconds(2000) && since < milliseconds(3000) ? 1 : 0;
  };
  ASSERT_EQ(Run({"--json", "--count", "2"}, OutputMode::kJson), 0);
  ASSERT_EQ(WriteTimes(), Ms({3500, 4500}));
  EXPECT_NE(terminal.writes[0].text.find("\"processes\":[]"), std::string::npos);
}

TEST_F(RunTopTest, QuitStopsAtOnceWithTheModuleStoppedAndDestroyed) {
  module.tableSize = [](milliseconds) { return 2; };
  terminal.At(milliseconds(3700), Terminal::Event::kQuit);
  ASSERT_EQ(Run({"--json"}, OutputMode::kJson), 0);
  EXPECT_EQ(WriteTimes(), Ms({2500, 3500}));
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
  ASSERT_EQ(FrameTimes(), Ms({0, 1800, 3500, 4500}));
  EXPECT_NE(terminal.frames[1].text.find("waiting for the first sample"), std::string::npos);
  EXPECT_EQ(module.reads, 4);
  const std::string& last = terminal.frames[3].text;
  EXPECT_NE(last.find("Processes 30   CPU% of one processor\n"), std::string::npos);
  EXPECT_NE(last.find("\n    100  300.0  /bin/p\n"), std::string::npos);
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 6 + 4);
  // The terminal is restored, then the last frame is printed on it.
  EXPECT_EQ(terminal.leftAt, std::vector<size_t>{0});
  ASSERT_EQ(terminal.writes.size(), 1u);
  EXPECT_EQ(terminal.writes[0].text, last);
}

TEST_F(RunTopTest, KeysChangeTheViewAtOnceAndAPauseHoldsTheFrame) {
  module.tableSize = [](milliseconds since) { return since >= milliseconds(2000) ? 3 : 0; };
  module.countReads = true;
  terminal.Type(milliseconds(3600), 'N');
  terminal.Type(milliseconds(3700), ' ');
  terminal.Type(milliseconds(5700), ' ');
  terminal.Type(milliseconds(5800), 'q');
  ASSERT_EQ(Run({"--count", "5"}, OutputMode::kScreen), 0);
  EXPECT_EQ(module.calls, lifecycle);
  // Every key redraws at once; reads go on while paused.
  ASSERT_EQ(FrameTimes(), Ms({0, 3500, 3600, 3700, 4500, 5500, 5700}));
  const auto row = [](const std::string& frame, size_t n) {
    size_t at = frame.find("    PID   CPU%  PATH\n");
    for (size_t i = 0; i <= n; ++i) at = frame.find('\n', at) + 1;
    return frame.substr(at, frame.find('\n', at) - at);
  };
  EXPECT_EQ(row(terminal.frames[1].text, 0), "    100   30.0  /bin/p");
  EXPECT_EQ(row(terminal.frames[1].text, 2), "    102   10.0  /bin/p");
  EXPECT_NE(terminal.frames[2].text.find("sorted by PID"), std::string::npos);
  // Paused: the frame of 3.5 s, marked, until space again shows the latest.
  EXPECT_NE(terminal.frames[3].text.find("CPU      2%"), std::string::npos);
  EXPECT_NE(terminal.frames[3].text.find("paused"), std::string::npos);
  EXPECT_EQ(terminal.frames[5].text, terminal.frames[3].text);
  EXPECT_NE(terminal.frames[6].text.find("CPU      4%"), std::string::npos);
  EXPECT_EQ(terminal.frames[6].text.find("paused"), std::string::npos);
  EXPECT_EQ(module.reads, 5);
  // Quit by q: the count was not reached, nothing stays behind.
  EXPECT_TRUE(terminal.writes.empty());
}

TEST_F(RunTopTest, PausedWhileWaitingTheFirstReadingShownHolds) {
  module.tableSize = [](milliseconds since) { return since >= milliseconds(2000) ? 3 : 0; };
  module.countReads = true;
  terminal.Type(milliseconds(1000), ' ');
  terminal.Type(milliseconds(5000), 'q');
  ASSERT_EQ(Run({}, OutputMode::kScreen), 0);
  ASSERT_EQ(FrameTimes(), Ms({0, 1000, 3500, 4500}));
  EXPECT_NE(terminal.frames[1].text.find("waiting for the first sample"), std::string::npos);
  EXPECT_NE(terminal.frames[2].text.find("CPU      2%"), std::string::npos);
  EXPECT_NE(terminal.frames[2].text.find("    100   30.0  /bin/p"), std::string::npos);
  EXPECT_EQ(terminal.frames[3].text, terminal.frames[2].text);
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

  // A want of memory unwinds the loop with the module stopped and
  // destroyed (the program then unloads it) and every array given back.
  module.calls.clear();
  terminal.writes.clear();
  terminal.writable = true;
  terminal.failingWrite = 2;
  EXPECT_THROW(Run({"--json"}, OutputMode::kJson), std::bad_alloc);
  EXPECT_EQ(module.calls, lifecycle);
  EXPECT_EQ(module.frees, module.reads);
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
