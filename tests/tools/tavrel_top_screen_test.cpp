// tavrel-top's full screen without a terminal: the rows' order and shares,
// the frame at every width, the keys and how they come from a terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "tools/tavrel-top/format.h"
#include "tools/tavrel-top/keys.h"
#include "tools/tavrel-top/screen.h"
#include "tools/tavrel-top/shares.h"

namespace tavrel::top {
namespace {

using std::chrono::milliseconds;

struct Process {
  uint32_t pid;
  std::string path;
  std::optional<int64_t> used;  // 100-ns units over the second; none: a new process
};

// A read a second after the one before it, the processes in the order
// given.
Reading ReadingOf(const std::vector<Process>& processes, uint32_t processors = 16) {
  Sample earlier;
  Sample later;
  later.at = earlier.at + milliseconds(1000);
  later.cpu = 37;
  later.memory = 41;
  later.processors = processors;
  for (const Process& process : processes) {
    const int64_t before = 50'000'000;
    if (process.used) earlier.processes.push_back({process.pid, 0, process.path, before});
    later.processes.push_back({process.pid, 0, process.path, before + process.used.value_or(0)});
  }
  Reading reading{later, {}, std::nullopt};
  reading.growth = GrowthBetween(&earlier, reading.sample);
  return reading;
}

std::vector<uint32_t> Pids(const std::vector<RankedRow>& rows) {
  std::vector<uint32_t> pids;
  for (const RankedRow& row : rows) pids.push_back(row.row->pid);
  return pids;
}

// 1.0 % of one processor over a second, in 100-ns units.
constexpr int64_t kPercent = 100'000;

TEST(RankRows, BusiestFirstThenIdleThenNotKnownTiesByPid) {
  const Reading reading = ReadingOf({
      {30, "/idle", 0},
      {9, "/new", std::nullopt},
      {12, "/Busy/App.exe", 50 * kPercent},
      {4, "/a-tick", 1},  // used a little: above the idle
      {7, "/tie", 20 * kPercent},
      {3, "/tie", 20 * kPercent},
      {2, "/idle", 0},
  });
  RowChoice choice;
  const std::vector<RankedRow> rows = RankRows(reading, choice);
  EXPECT_EQ(Pids(rows), (std::vector<uint32_t>{12, 3, 7, 4, 2, 30, 9}));
  EXPECT_EQ(rows[0].share, 500);
  EXPECT_EQ(rows[3].share, 0);
  EXPECT_EQ(rows[6].share, std::nullopt);

  // Of the whole machine, its 16 processors.
  choice.unit = ShareUnit::kMachine;
  EXPECT_EQ(RankRows(reading, choice)[0].share, 31);  // 50 / 16 = 3.125
  EXPECT_EQ(RankRows(reading, choice)[1].share, 13);  // 20 / 16 = 1.25

  choice.order = Order::kPid;
  EXPECT_EQ(Pids(RankRows(reading, choice)), (std::vector<uint32_t>{2, 3, 4, 7, 9, 12, 30}));

  choice.order = Order::kCpu;
  choice.filter = "bUSY/app";  // ASCII letters in either case
  EXPECT_EQ(Pids(RankRows(reading, choice)), std::vector<uint32_t>{12});
  choice.filter = "e";
  choice.idleHidden = true;  // the new process stays: it may be busy
  EXPECT_EQ(Pids(RankRows(reading, choice)), (std::vector<uint32_t>{12, 3, 7, 9}));
  choice.filter = "nowhere";
  EXPECT_TRUE(RankRows(reading, choice).empty());

  // Equal shares as shown go by pid, whatever their growth below a tenth.
  const Reading close = ReadingOf({{8, "/b", 20 * kPercent + 40}, {5, "/a", 20 * kPercent}});
  EXPECT_EQ(Pids(RankRows(close, RowChoice{})), (std::vector<uint32_t>{5, 8}));

  EXPECT_EQ(ShareText(1234), "123.4");
  EXPECT_EQ(ShareText(5), "0.5");
  EXPECT_EQ(ShareText(0), "0.0");
  EXPECT_EQ(ShareText(std::nullopt), "-");
  EXPECT_TRUE(PathHolds("", ""));
  EXPECT_FALSE(PathHolds("", "x"));
  EXPECT_TRUE(PathHolds("C:\\Caf\xC3\xA9.EXE", "caf\xC3\xA9.exe"));
  EXPECT_FALSE(PathHolds("/caf\xC3\xA9", "CAF\xC3\x89"));  // only ASCII letters fold
}

std::vector<std::string> Frame(const Reading& reading, View* view, size_t width,
                               size_t height = 40, size_t maxRows = SIZE_MAX) {
  return ScreenLines(&reading, view, width, height, maxRows);
}

// The line with its bar's cells taken out, "[]" left.
std::string WithoutBar(std::string line, size_t* cells) {
  const size_t open = line.find('[');
  const size_t close = line.find(']');
  *cells = 0;
  if (open == std::string::npos || close == std::string::npos) return line;
  *cells = close - open - 1;
  return line.erase(open + 1, *cells);
}

TEST(ScreenLines, TheHeaderKeepsEveryWordAtEveryWidthFrom40ColumnsTheBarsShrinkFirst) {
  const Reading reading = ReadingOf({{12, "/usr/bin/busy", 50 * kPercent}});
  // A terminal of n columns draws n - 1 of them (the last stays free).
  for (size_t width = 39; width <= 200; ++width) {
    SCOPED_TRACE(width);
    View view;
    const std::vector<std::string> lines = Frame(reading, &view, width);
    ASSERT_GE(lines.size(), 7u);
    size_t cpuBar = 0;
    size_t memoryBar = 0;
    EXPECT_EQ(lines[0], "tavrel-top   h: help   q: quit");
    EXPECT_EQ(WithoutBar(lines[1], &cpuBar), "CPU     37% [] of 16 processors");
    EXPECT_EQ(WithoutBar(lines[2], &memoryBar), "Memory  41% []");
    EXPECT_EQ(cpuBar, std::min<size_t>(width - 31, 30));
    EXPECT_EQ(memoryBar, cpuBar);
    EXPECT_EQ(lines[3], "Processes 1   CPU% of one processor");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "    PID   CPU%  PATH");
    EXPECT_EQ(lines[6], "     12   50.0  /usr/bin/busy");
    for (const std::string& line : lines) EXPECT_LE(Columns(line), width) << line;
  }

  // Longer words at 40 columns: what does not fit goes to a line of its own.
  std::vector<Process> many;
  for (uint32_t pid = 1; pid <= 12345; ++pid) many.push_back({pid, "/p", 0});
  const Reading big = ReadingOf(many, 1024);
  View view;
  view.paused = true;
  view.rows.unit = ShareUnit::kMachine;
  view.rows.order = Order::kPid;
  view.rows.idleHidden = true;
  const std::vector<std::string> lines = Frame(big, &view, 39);
  const std::vector<std::string> header(lines.begin(), lines.begin() + 8);
  size_t cells = 0;
  EXPECT_EQ(header, (std::vector<std::string>{
                        "tavrel-top   paused   h: help   q: quit",
                        lines[1],
                        lines[2],
                        "Processes 12345",
                        "CPU% of all 1024 processors",
                        "sorted by PID   idle hidden",
                        "",
                        "    PID   CPU%  PATH",
                    }));
  EXPECT_EQ(WithoutBar(lines[1], &cells), "CPU     37% [] of 1024 processors");
  EXPECT_EQ(cells, 6u);
  EXPECT_EQ(lines.size(), 8u);  // every row idle, hidden
}

TEST(ScreenLines, RowsFitTheScreenTheTopAndTheWidthKeepingTheProgramsName) {
  const Reading reading = ReadingOf({
      {4242, "/usr/lib/a-rather-long-folder-name/and-another-one-below-it/program-name",
       12345 * kPercent + 6 * kPercent / 10},
      {7, "/opt/caf\xC3\xA9/line\nbreak\x1b[2J", std::nullopt},
      {1, "", 0},
  });
  View view;
  std::vector<std::string> lines = Frame(reading, &view, 39);
  ASSERT_EQ(lines.size(), 9u);
  // Wider than its column for a share of more than six characters.
  EXPECT_EQ(lines[6], "   4242 12345.6  /usr/li\xE2\x80\xA6t/program-name");
  EXPECT_EQ(lines[7], "      1    0.0  -");
  EXPECT_EQ(lines[8], "      7      -  /opt/ca\xE2\x80\xA6/line?break?[2J");

  // Wide characters take two cells each: a path of 35 cells in 23.
  const Reading wide = ReadingOf({{42, "/home/田中/ドキュメント/報告書.docx", 0}});
  lines = Frame(wide, &view, 39);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[6], "     42    0.0  /home/\xE2\x80\xA6ト/報告書.docx");
  for (const std::string& line : lines) EXPECT_LE(Columns(line), 39u) << line;
  view.editingFilter = true;
  view.rows.filter = "報告書報告書報告書報告書報告書報告書";
  lines = Frame(wide, &view, 39);
  // A cell spare: the next character is wide.
  EXPECT_EQ(lines[4], "Filter: \xE2\x80\xA6告書報告書報告書報告書報告書_");
  for (const std::string& line : lines) EXPECT_LE(Columns(line), 39u) << line;
  view = View();

  EXPECT_EQ(Frame(reading, &view, 80, 40, 2).size(), 8u);  // --top 2
  EXPECT_EQ(Frame(reading, &view, 80, 7).size(), 7u);      // room for one row
  EXPECT_EQ(view.page, 1u);
  // Below 40 columns lines are cut, never wider than the screen nor
  // holding a control character.
  for (const size_t width : {30, 15, 5, 1}) {
    for (const std::string& line : Frame(reading, &view, width, 3)) {
      EXPECT_LE(Columns(line), static_cast<size_t>(width)) << line;
      for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    }
    EXPECT_EQ(Frame(reading, &view, width, 3).size(), 3u);
  }
}

TEST(ScreenLines, AFilterShowsOnlyItsRowsAndSaysSo) {
  const Reading reading = ReadingOf({{3, "/usr/bin/python3", kPercent},
                                     {4, "/usr/bin/bash", 0},
                                     {5, "/opt/Python/run", 0}});
  View view;
  view.rows.filter = "python";
  std::vector<std::string> lines = Frame(reading, &view, 79);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "Filter: python   2 shown   Esc clears");
  EXPECT_EQ(lines[6], "      3    1.0  /usr/bin/python3");
  EXPECT_EQ(lines[7], "      5    0.0  /opt/Python/run");

  view.editingFilter = true;
  view.rows.filter = "ba";
  lines = Frame(reading, &view, 79);
  EXPECT_EQ(lines[4], "Filter: ba_   Enter keeps, Esc clears");
  EXPECT_EQ(lines.size(), 7u);
  // A filter longer than the screen shows its end, where it is typed.
  view.rows.filter = std::string(50, 'x') + "yz";
  lines = Frame(reading, &view, 39);
  EXPECT_EQ(lines[4], "Filter: \xE2\x80\xA6" + std::string(27, 'x') + "yz_");
  EXPECT_EQ(lines[5], "Enter keeps, Esc clears");
}

TEST(ScreenLines, HelpWaitingAndScrolling) {
  std::vector<Process> processes;
  for (uint32_t pid = 1; pid <= 100; ++pid) processes.push_back({pid, "/p", 0});
  const Reading reading = ReadingOf(processes);
  View view;
  view.help = true;
  std::vector<std::string> lines = Frame(reading, &view, 39);
  ASSERT_EQ(lines.size(), 5 + kHelpLines.size());
  EXPECT_TRUE(std::equal(kHelpLines.begin(), kHelpLines.end(), lines.begin() + 5));
  for (const std::string& line : kHelpLines) EXPECT_LE(Columns(line), 39u) << line;
  for (const char* key : {"h ?", "P ", "N ", "I ", "i ", "/ ", "Esc", "space", "PgDn", "q "}) {
    EXPECT_TRUE(std::any_of(kHelpLines.begin(), kHelpLines.end(), [&](const std::string& line) {
      return line.find(key) != std::string::npos;
    })) << key;
  }
  lines = ScreenLines(nullptr, &view, 39, 40, SIZE_MAX);
  EXPECT_EQ(lines.size(), 2 + kHelpLines.size());
  view.help = false;
  lines = ScreenLines(nullptr, &view, 79, 24, SIZE_MAX);
  EXPECT_EQ(lines, (std::vector<std::string>{"tavrel-top   h: help   q: quit",
                                             "waiting for the first sample\xE2\x80\xA6"}));

  // 16 rows of room; scrolled past the end, the last rows fill the screen.
  view.scroll = 1000;
  lines = Frame(reading, &view, 79, 22);
  EXPECT_EQ(view.scroll, 84u);
  EXPECT_EQ(view.page, 16u);
  EXPECT_EQ(lines[6], "     85    0.0  /p");
  EXPECT_EQ(lines.back(), "    100    0.0  /p");
}

struct KeysCase {
  const char* what;
  std::u32string keys;
  bool quits;  // at the last key
  Order order;
  ShareUnit unit;
  std::string filter;
  bool editing;
  bool paused;
  bool help;
  bool idleHidden;
  std::string hint;
};

TEST(HandleKey, WhatEachKeyDoesToTheView) {
  using O = Order;
  using U = ShareUnit;
  const KeysCase cases[] = {
      {"q quits", U"q", true, O::kCpu, U::kProcessor, "", false, false, false, false, ""},
      {"Q quits", U"Q", true, O::kCpu, U::kProcessor, "", false, false, false, false, ""},
      {"help, and any key closes it", U"h", false, O::kCpu, U::kProcessor, "", false, false,
       true, false, ""},
      {"the key that closes the help does nothing else", U"?q", false, O::kCpu, U::kProcessor,
       "", false, false, false, false, ""},
      {"orders", U"NPN", false, O::kPid, U::kProcessor, "", false, false, false, false, ""},
      {"units", U"I", false, O::kCpu, U::kMachine, "", false, false, false, false, ""},
      {"units back", U"II", false, O::kCpu, U::kProcessor, "", false, false, false, false, ""},
      {"idle rows", U"i", false, O::kCpu, U::kProcessor, "", false, false, false, true, ""},
      {"pause", U" ", false, O::kCpu, U::kProcessor, "", false, true, false, false, ""},
      {"pause and go on", U"  ", false, O::kCpu, U::kProcessor, "", false, false, false, false,
       ""},
      {"a filter typed: keys are text", U"/qhP ", false, O::kCpu, U::kProcessor, "qhP ", true,
       false, false, false, ""},
      {"Backspace takes a whole code point", U"/ab\u00e9\U0001F600\x7f\x7f", false, O::kCpu,
       U::kProcessor, "ab", true, false, false, false, ""},
      {"Enter keeps the filter", U"/py\n", false, O::kCpu, U::kProcessor, "py", false, false,
       false, false, ""},
      {"Esc clears it while typing", U"/py\x1b", false, O::kCpu, U::kProcessor, "", false, false,
       false, false, ""},
      {"Esc clears it after", U"/py\n\x1b", false, O::kCpu, U::kProcessor, "", false, false,
       false, false, ""},
      {"control characters are no text", U"/a\x01\x9b", false, O::kCpu, U::kProcessor, "a",
       true, false, false, false, ""},
      {"q after the filter quits", U"/x\nq", true, O::kCpu, U::kProcessor, "x", false, false,
       false, false, ""},
      {"an unknown key", U"Z", false, O::kCpu, U::kProcessor, "", false, false, false, false,
       "Z: not a key here; h or ? lists them"},
      {"an unknown control key", U"\x01", false, O::kCpu, U::kProcessor, "", false, false,
       false, false, "^A: not a key here; h or ? lists them"},
      {"a C1 control is not written as it is", U"\x9b", false, O::kCpu, U::kProcessor, "",
       false, false, false, false, "?: not a key here; h or ? lists them"},
      {"top's memory order", U"M", false, O::kCpu, U::kProcessor, "", false, false, false,
       false, "M: no memory figures per process"},
      {"top's delay", U"d", false, O::kCpu, U::kProcessor, "", false, false, false, false,
       "d: the module samples once a second"},
      {"the next key takes a hint away", U"ZN", false, O::kPid, U::kProcessor, "", false,
       false, false, false, ""},
      {"Enter and Ctrl-L only draw again", U"\n\x0c", false, O::kCpu, U::kProcessor, "", false,
       false, false, false, ""},
  };
  for (const KeysCase& c : cases) {
    SCOPED_TRACE(c.what);
    View view;
    bool quit = false;
    for (const Key key : c.keys) {
      ASSERT_FALSE(quit);
      quit = HandleKey(&view, key);
    }
    EXPECT_EQ(quit, c.quits);
    EXPECT_EQ(view.rows.order, c.order);
    EXPECT_EQ(view.rows.unit, c.unit);
    EXPECT_EQ(view.rows.filter, c.filter);
    EXPECT_EQ(view.editingFilter, c.editing);
    EXPECT_EQ(view.paused, c.paused);
    EXPECT_EQ(view.help, c.help);
    EXPECT_EQ(view.rows.idleHidden, c.idleHidden);
    EXPECT_EQ(view.hint, c.hint);
    EXPECT_LE(Columns(view.hint), 39u);
  }

  View view;
  view.page = 10;
  const std::pair<Key, size_t> scrolls[] = {
      {kKeyDown, 1}, {kKeyPageDown, 11}, {kKeyUp, 10}, {kKeyPageUp, 0}, {kKeyUp, 0},
      {kKeyEnd, SIZE_MAX / 2}, {kKeyHome, 0},
  };
  for (const auto& [key, scroll] : scrolls) {
    HandleKey(&view, key);
    EXPECT_EQ(view.scroll, scroll) << static_cast<uint32_t>(key);
  }
  view.scroll = 5;
  HandleKey(&view, 'N');  // a new order starts at the top
  EXPECT_EQ(view.scroll, 0u);
}

struct BytesCase {
  std::vector<std::string> reads;  // what each read of the terminal brought
  bool ended;                      // then the wait for the rest of a key ended
  std::vector<Key> keys;
  std::string left;                // what still waits for its rest
};

TEST(TakeTerminalKeys, TextControlsAndTheCursorAndPageKeysAlsoSplitBetweenReads) {
  const BytesCase cases[] = {
      {{"q"}, false, {'q'}, ""},
      {{"\x1b[A\x1b[B\x1b[5~\x1b[6~\x1b[H\x1b[F"}, false,
       {kKeyUp, kKeyDown, kKeyPageUp, kKeyPageDown, kKeyHome, kKeyEnd}, ""},
      {{"\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOA\x1bOB\x1bOH\x1bOF"}, false,
       {kKeyHome, kKeyEnd, kKeyHome, kKeyEnd, kKeyUp, kKeyDown, kKeyHome, kKeyEnd}, ""},
      {{"\x1b[1;5A"}, false, {kKeyUp}, ""},    // Ctrl-Up
      {{"\x1b[15~x"}, false, {'x'}, ""},       // F5 dropped
      {{"\x1bx"}, false, {kEscape, 'x'}, ""},  // Alt-x: Esc, then x
      {{"\x1b\x1b[A"}, false, {kEscape, kKeyUp}, ""},
      {{"\r\n\x7f\x08"}, false, {kEnter, kEnter, kBackspace, kBackspace}, ""},
      {{"caf\xC3\xA9 \xF0\x9F\x98\x80"}, false, {'c', 'a', 'f', 0xE9, ' ', 0x1F600}, ""},
      {{"\xFF" "a"}, false, {0xFFFD, 'a'}, ""},
      // Esc at the end of a read may start a sequence: it waits.
      {{"a\x1b"}, false, {'a'}, "\x1b"},
      {{"\x1b["}, false, {}, "\x1b["},
      {{"\x1b[1;5"}, false, {}, "\x1b[1;5"},
      {{"\x1bO"}, false, {}, "\x1bO"},
      // The rest in the next read: one key.
      {{"\x1b", "[B"}, false, {kKeyDown}, ""},
      {{"\x1b[", "B"}, false, {kKeyDown}, ""},
      {{"\x1bO", "A"}, false, {kKeyUp}, ""},
      {{"\x1b[5", "~"}, false, {kKeyPageUp}, ""},
      {{"\x1b[1;", "5A"}, false, {kKeyUp}, ""},
      {{"a\x1b", "x"}, false, {'a', kEscape, 'x'}, ""},
      {{"a\xF0\x9F", "\x98\x80"}, false, {'a', 0x1F600}, ""},
      // No rest came: what was there, alone.
      {{"\x1b"}, true, {kEscape}, ""},
      {{"\x1b["}, true, {kEscape, '['}, ""},
      {{"\x1bO"}, true, {kEscape, 'O'}, ""},
      {{"\x1b[1;5"}, true, {}, ""},  // a sequence cut short: dropped
      {{"\x1b", "\x1b"}, true, {kEscape, kEscape}, ""},
      {{"a\xF0\x9F"}, true, {'a', 0xFFFD}, ""},
  };
  for (const BytesCase& c : cases) {
    std::string pending;
    std::vector<Key> got;
    for (const std::string& read : c.reads) {
      pending += read;
      TakeTerminalKeys(&pending, &got);
    }
    if (c.ended) TakeEndedKeys(&pending, &got);
    const std::string what = ::testing::PrintToString(c.reads);
    EXPECT_EQ(got, c.keys) << what;
    EXPECT_EQ(pending, c.left) << what;
  }
  std::string pending;
  std::vector<Key> got;
  // Pasted text longer than a chunk is taken whole.
  pending.clear();
  for (int i = 0; i < 40; ++i) pending += "\xC3\xA9";
  got.clear();
  TakeTerminalKeys(&pending, &got);
  EXPECT_EQ(got, std::vector<Key>(40, 0xE9));

  EXPECT_EQ(KeyName('x'), "x");
  EXPECT_EQ(KeyName(0x01), "^A");
  EXPECT_EQ(KeyName(0x7F), "^?");
  EXPECT_EQ(KeyName(0xE9), "\xC3\xA9");
}

}  // namespace
}  // namespace tavrel::top
