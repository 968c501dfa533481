// The process table pass of a computing cycle: which processes get records,
// how their usage is computed, and which records go.

#include <cstring>

#include "tests/unit/process_fixture.h"

namespace tavrel::testing {
namespace {

using IdList = std::vector<DWORD>;

TEST_F(ProcessTest, RefreshAppendsNewIdsInEnumerationOrderOnce) {
  for (DWORD id : {8, 4, 12}) Add(id);
  SystemDouble::SetEnumeration({8, 0, 4, 8, 12, 4});
  Cycle();
  EXPECT_EQ(Ids(), (IdList{8, 4, 12}));
  EXPECT_EQ(std::u16string(Record(4).imagePath), u"C:\\p4.exe");
  EXPECT_EQ(Record(4).cpuUsage, 0u);
  EXPECT_EQ(Record(4).reserved, 0);

  // Known ids are not looked up again; new ones come after all older ones.
  Add(2);
  SystemDouble::SetEnumeration({2, 12, 8, 4});
  const long lookups = SystemDouble::CallCount(Call::GetModuleFileNameExW);
  Cycle();
  EXPECT_EQ(Ids(), (IdList{8, 4, 12, 2}));
  EXPECT_EQ(SystemDouble::CallCount(Call::GetModuleFileNameExW), lookups + 1);
}

TEST_F(ProcessTest, RecordPathIsCutTo271CharactersWithZerosAfterIt) {
  // The lookup's buffer holds 271 characters when normalisation fails (here
  // the expansion outgrows its buffer) and leaves the query's path in it.
  SystemDouble::SetEnvironmentVariable(u"Ten", u"0123456789");
  ProcessScript longPath = Process(4);
  longPath.moduleFileName = u"%Ten%" + std::u16string(400, u'x');
  SystemDouble::AddProcess(longPath);
  ProcessScript noPath = Process(8);
  noPath.hasModuleFileName = false;
  SystemDouble::AddProcess(noPath);
  Add(12);
  Cycle();
  ASSERT_EQ(Ids(), (IdList{4, 8, 12}));

  const ProcessUsageRecord& cut = Record(4);
  EXPECT_EQ(std::u16string(cut.imagePath).size(), 271u);
  const ProcessUsageRecord& empty = Record(8);
  const ProcessUsageRecord& shortOne = Record(12);
  for (size_t i = 0; i < TAVREL_IMAGE_PATH_LENGTH; ++i) {
    EXPECT_EQ(empty.imagePath[i], 0) << i;
    if (i >= 10) {  // "C:\p12.exe" is 10 long
      EXPECT_EQ(shortOne.imagePath[i], 0) << i;
    }
  }
  EXPECT_EQ(cut.imagePath[271], 0);
}

TEST_F(ProcessTest, ProcessThatCannotBeQueriedIsLookedUpEveryCycleAndNeverKept) {
  ProcessScript limited = Process(4);
  limited.grantableAccess = PROCESS_QUERY_LIMITED_INFORMATION;
  limited.hasFullImageName = true;
  limited.fullImageName = u"C:\\limited.exe";
  SystemDouble::AddProcess(limited);
  Add(8);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    Cycle();
    EXPECT_EQ(Ids(), (IdList{8}));
    EXPECT_EQ(SystemDouble::CallCount(Call::QueryFullProcessImageNameW), cycle);
  }
}

TEST_F(ProcessTest, FailedOrEmptyEnumerationAddsNothingButTheUpdateRuns) {
  Add(4, 100, 0);
  Cycle();
  SystemDouble::SetProcessTimes(4, 200, 100);  // 200 of 1000
  Add(8);
  SystemDouble::FailCall(Call::EnumProcesses);
  Cycle();
  EXPECT_EQ(Ids(), (IdList{4}));
  EXPECT_EQ(Record(4).cpuUsage, 20u);
  SystemDouble::SetEnumeration({0});
  Cycle();
  EXPECT_EQ(Ids(), (IdList{4}));
}

TEST_F(ProcessTest, EveryProcessIsSeenBeyondThe1024OfTheFirstAttempt) {
  constexpr DWORD kProcesses = 3000;
  for (DWORD id = 1; id <= kProcesses; ++id) Add(id * 4);
  Cycle();
  EXPECT_EQ(table_.count(), kProcesses);
  EXPECT_EQ(Ids().back(), kProcesses * 4);
  // 1024, 2048, then 4096 ids; every later cycle of a steady machine lists
  // once, into the room that sufficed.
  EXPECT_EQ(SystemDouble::EnumerationCalls(), 3);
  for (int cycle = 0; cycle < 3; ++cycle) Cycle();
  EXPECT_EQ(SystemDouble::EnumerationCalls(), 6);

  // A machine that grows past the room kept is listed again in the same
  // cycle, into more room, and every process is seen.
  constexpr DWORD kGrown = 9000;
  for (DWORD id = kProcesses + 1; id <= kGrown; ++id) Add(id * 4);
  Cycle();
  EXPECT_EQ(table_.count(), kGrown);
  EXPECT_EQ(Ids().back(), kGrown * 4);
  EXPECT_GT(SystemDouble::EnumerationCalls(), 7);
  const long grownCalls = SystemDouble::EnumerationCalls();
  Cycle();
  EXPECT_EQ(SystemDouble::EnumerationCalls(), grownCalls + 1);

  // Without memory for more room the first 1024 serve, and nothing is lost.
  ProcessTable fresh;
  TableCycle freshCycle(fresh);
  ProcessTablePass freshPass;
  HeapDouble::FailAllocation(1);
  RunPass(freshCycle, freshPass, 1000);
  HeapDouble::Clear();
  EXPECT_EQ(fresh.count(), 1024u);
}

TEST_F(ProcessTest, UsageIsTheShareOfAllProcessorsTime) {
  Add(4, 1000, 0);
  Add(8, 500, 500);
  Add(12, 0, 0);  // no time yet: no first reading either
  Cycle();
  // The first reading only stores the time.
  EXPECT_EQ(Record(4).cpuUsage, 0u);
  EXPECT_EQ(Record(4).lastCpuTime, 1000);
  EXPECT_EQ(Record(12).lastCpuTime, 0);

  SystemDouble::SetProcessTimes(4, 1125, 0);    // an eighth of 1000: 12.5
  SystemDouble::SetProcessTimes(8, 1500, 1500); // twice the machine: not clamped
  SystemDouble::SetProcessTimes(12, 50, 0);     // first reading now
  Cycle(1000);
  EXPECT_EQ(Record(4).cpuUsage, 12u);
  EXPECT_EQ(Record(8).cpuUsage, 200u);
  EXPECT_EQ(Record(12).cpuUsage, 0u);
  EXPECT_EQ(Record(12).lastCpuTime, 50);

  // With no time passed the usage stays, and the time is still replaced.
  SystemDouble::SetProcessTimes(4, 2000, 0);
  Cycle(0);
  EXPECT_EQ(Record(4).cpuUsage, 12u);
  EXPECT_EQ(Record(4).lastCpuTime, 2000);

  // Time that went backwards gives the low 32 bits of a negative quotient.
  SystemDouble::SetProcessTimes(4, 1990, 0);
  Cycle(1000);
  EXPECT_EQ(Record(4).cpuUsage, static_cast<uint32_t>(-1));
  // A total that went back by exactly 1 divides without a trap.
  Cycle(-1);
  EXPECT_EQ(Record(4).cpuUsage, 0u);
}

TEST_F(ProcessTest, ProcessUnreadInACycleKeepsItsRecordThenShowsItsShareSinceItsLastReading) {
  for (DWORD id : {4, 8, 12}) Add(id, 100, 0);
  Cycle();
  // 4's times cannot be read; 8 cannot be opened for want of memory or
  // descriptors (an injected failure); 12 refuses access from now on.
  ProcessScript failing = Process(4, 300, 0);
  failing.timesFail = true;
  SystemDouble::AddProcess(failing);
  SystemDouble::SetProcessTimes(8, 300, 0);
  ProcessScript refused = Process(12, 300, 0);
  refused.grantableAccess = PROCESS_QUERY_LIMITED_INFORMATION;
  SystemDouble::AddProcess(refused);
  SystemDouble::FailCall(Call::OpenProcess, 2);
  Cycle();
  ASSERT_EQ(Ids(), (IdList{4, 8}));
  for (DWORD id : {4, 8}) {
    EXPECT_EQ(Record(id).lastCpuTime, 100) << id;
    EXPECT_EQ(Record(id).cpuUsage, 0u) << id;
  }
  // Read again: 400 of the 2,000 that all processors ran in both cycles.
  Add(4, 500, 0);
  SystemDouble::SetProcessTimes(8, 500, 0);
  Cycle();
  for (DWORD id : {4, 8}) EXPECT_EQ(Record(id).cpuUsage, 20u) << id;
  // And then over one cycle again.
  for (DWORD id : {4, 8}) SystemDouble::SetProcessTimes(id, 800, 0);
  Cycle();
  for (DWORD id : {4, 8}) EXPECT_EQ(Record(id).cpuUsage, 30u) << id;
}

// Each want of what opening takes keeps the record of a process whose open
// failed; any other failure means the process is gone, or not ours to see.
TEST_F(ProcessTest, OpenFailingForWantOfResourcesKeepsTheRecordAnyOtherFailureDropsIt) {
  struct Case {
    DWORD error;
    bool kept;
  } const cases[] = {
      {ERROR_NOT_ENOUGH_MEMORY, true},   {ERROR_OUTOFMEMORY, true},
      {ERROR_TOO_MANY_OPEN_FILES, true}, {ERROR_NO_SYSTEM_RESOURCES, true},
      {ERROR_COMMITMENT_LIMIT, true},    {ERROR_NOT_ENOUGH_QUOTA, true},
      {ERROR_INVALID_PARAMETER, false},  {ERROR_ACCESS_DENIED, false},
      {ERROR_GEN_FAILURE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SystemDouble::Reset();
    ProcessTable table;
    TableCycle cycle(table);
    ProcessTablePass pass;
    Add(4, 100, 0);
    RunPass(cycle, pass, 1000);
    SystemDouble::SetProcessTimes(4, 300, 0);
    // The update's open of the known process; no new one is looked up.
    SystemDouble::FailCall(Call::OpenProcess, 1, false, c.error);
    RunPass(cycle, pass, 1000);
    ASSERT_EQ(table.Find(4) != nullptr, c.kept);
    if (c.kept) {
      EXPECT_EQ(table.Find(4)->record.lastCpuTime, 100);
    }
  }
}

// A record that missed cycles is measured over all of them, unless their
// time cannot be known: a cycle whose all-processor time went back (the
// pass takes its deltas as given), or a sum past 64 bits. Then there is no figure over them: the record keeps its share for
// that cycle, and its next one is over one cycle.
TEST_F(ProcessTest, MissedCyclesOfUnknownTimeGiveNoShareOverThem) {
  const struct {
    const char* what;
    std::vector<int64_t> missed;  // all processors' time in each missed cycle
    int64_t reading;              // and in the cycle that reads it again
    uint32_t share;               // its share then: 400 more
  } cases[] = {
      {"missed cycles that went on", {500, 500}, 1000, 20},
      {"a missed cycle of no time", {0}, 1000, 40},
      {"a missed cycle that went back", {-3000}, 1000, 10},
      {"one that went back almost as far as the next went on", {-999}, 1000, 10},
      {"the reading's cycle went back", {1000}, -500, 10},
      {"the reading's cycle of no time", {1000}, 0, 40},
      {"missed cycles past 64 bits", {INT64_MAX, INT64_MAX}, 1000, 10},
      {"the reading past 64 bits", {1000}, INT64_MAX, 10},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    SystemDouble::Reset();
    ProcessTable table;
    TableCycle cycle(table);
    ProcessTablePass pass;
    Add(4, 100, 0);
    RunPass(cycle, pass, 1000);
    SystemDouble::SetProcessTimes(4, 200, 0);
    RunPass(cycle, pass, 1000);
    ASSERT_EQ(table.Find(4)->record.cpuUsage, 10u);
    ProcessScript unread = Process(4, 200, 0);
    unread.timesFail = true;
    SystemDouble::AddProcess(unread);
    for (int64_t missed : each.missed) RunPass(cycle, pass, missed);
    Add(4, 600, 0);
    RunPass(cycle, pass, each.reading);
    EXPECT_EQ(table.Find(4)->record.cpuUsage, each.share);
    EXPECT_EQ(table.Find(4)->record.lastCpuTime, 600);
    SystemDouble::SetProcessTimes(4, 1000, 0);
    RunPass(cycle, pass, 1000);
    EXPECT_EQ(table.Find(4)->record.cpuUsage, 40u);
  }
}

TEST_F(ProcessTest, EndedProcessesLeaveInOneWalk) {
  for (DWORD id : {4, 8, 12, 16, 20}) Add(id, 10, 0);
  Cycle();
  for (DWORD id : {4, 12, 20}) SystemDouble::RemoveProcess(id);
  for (DWORD id : {8, 16}) SystemDouble::SetProcessTimes(id, 110, 0);
  Cycle();
  EXPECT_EQ(Ids(), (IdList{8, 16}));
  EXPECT_EQ(Record(16).cpuUsage, 10u);
  for (DWORD id : {8, 16}) SystemDouble::RemoveProcess(id);
  Cycle();
  EXPECT_EQ(Ids(), IdList{});
  Cycle();
  EXPECT_EQ(Ids(), IdList{});
}

TEST_F(ProcessTest, ReusedIdIsANewProcessWithItsOwnPath) {
  ProcessScript old = Process(4, 5000, 0);
  old.creationTime = 100;
  SystemDouble::AddProcess(old);
  Cycle();
  ProcessScript successor = Process(4, 10, 0);
  successor.creationTime = 200;
  successor.moduleFileName = u"C:\\successor.exe";
  SystemDouble::AddProcess(successor);
  // The update finds another process behind the id: the old record goes.
  Cycle();
  EXPECT_EQ(Ids(), IdList{});
  // The next refresh adds the new process, with its own path and no usage
  // from the difference of two processes' times.
  Cycle();
  ASSERT_EQ(Ids(), (IdList{4}));
  EXPECT_EQ(std::u16string(Record(4).imagePath), u"C:\\successor.exe");
  EXPECT_EQ(Record(4).cpuUsage, 0u);
  EXPECT_EQ(Record(4).lastCpuTime, 10);
}

TEST_F(ProcessTest, ProcessThatRunsAnotherProgramShowsItsPathInTheSameCycle) {
  ProcessScript shell = Process(4, 100, 0);
  shell.moduleFileName = u"C:\\sh.exe";
  shell.imageStamp = 1;
  SystemDouble::AddProcess(shell);
  Add(8, 100, 0);  // a system that never tells (Windows): stamp 0
  Cycle();
  ASSERT_EQ(Ids(), (IdList{4, 8}));
  EXPECT_EQ(std::u16string(Record(4).imagePath), u"C:\\sh.exe");

  // Both now run other programs; only the one whose stamp changed says so.
  shell.moduleFileName = u"C:\\sleep.exe";
  shell.imageStamp = 2;
  shell.kernelTime = 200;
  SystemDouble::AddProcess(shell);
  ProcessScript quiet = Process(8, 100, 0);
  quiet.moduleFileName = u"C:\\other.exe";
  SystemDouble::AddProcess(quiet);
  const long lookups = SystemDouble::CallCount(Call::GetModuleFileNameExW);
  Cycle();
  ASSERT_EQ(Ids(), (IdList{4, 8}));  // in its place, with its usage
  EXPECT_EQ(std::u16string(Record(4).imagePath), u"C:\\sleep.exe");
  EXPECT_EQ(Record(4).cpuUsage, 10u);
  EXPECT_EQ(Record(4).lastCpuTime, 200);
  EXPECT_EQ(std::u16string(Record(8).imagePath), u"C:\\p8.exe");
  EXPECT_EQ(SystemDouble::CallCount(Call::GetModuleFileNameExW), lookups + 1);
  Cycle();  // the same program: no lookup
  EXPECT_EQ(SystemDouble::CallCount(Call::GetModuleFileNameExW), lookups + 1);

  // A known stamp that reads 0 once (a zombie's, a kernel thread's reading)
  // compares with nothing: no lookup, and the stamp is kept, so its return
  // is the same program again.
  shell.imageStamp = 0;
  SystemDouble::AddProcess(shell);
  Cycle();
  EXPECT_EQ(SystemDouble::CallCount(Call::GetModuleFileNameExW), lookups + 1);
  shell.imageStamp = 2;
  SystemDouble::AddProcess(shell);
  Cycle();
  EXPECT_EQ(SystemDouble::CallCount(Call::GetModuleFileNameExW), lookups + 1);
  EXPECT_EQ(std::u16string(Record(4).imagePath), u"C:\\sleep.exe");

  // Another program again, whose path cannot be had for now: the last
  // program's path goes all the same, and a later cycle finds the new one.
  shell.imageStamp = 3;
  shell.hasModuleFileName = false;
  SystemDouble::AddProcess(shell);
  Cycle();
  EXPECT_EQ(Record(4).imagePath[0], 0);
  shell.hasModuleFileName = true;
  shell.moduleFileName = u"C:\\third.exe";
  SystemDouble::AddProcess(shell);
  Cycle();
  EXPECT_EQ(std::u16string(Record(4).imagePath), u"C:\\third.exe");
}

// A process that starts another program looking like the one before in all
// the stamp reads (the same name, its code at the same place): only the file
// tells, and each process's file is read once in each round of cycles, in a
// cycle drawn anew for each round.
TEST_F(ProcessTest, ProgramTheStampMissesIsSeenByItsFileOnceARoundInATurnDrawnEachRound) {
  constexpr DWORD kCycles = ProcessTablePass::kImageFileCycles;
  constexpr DWORD kPerCycle = 3;
  constexpr DWORD kProcesses = kCycles * kPerCycle;
  auto process = [](DWORD id, uint64_t inode, const char16_t* path) {
    ProcessScript script = Process(id);
    script.imageStamp = 7;
    script.imageFile = platform::ImageFile{1, inode, true};
    script.moduleFileName = path;
    return script;
  };
  for (DWORD id = 1; id <= kProcesses; ++id) SystemDouble::AddProcess(process(id, id, u"C:\\a.exe"));
  Cycle();  // each file read once, before its lookup
  EXPECT_EQ(SystemDouble::ImageFileReads(), long{kProcesses});
  // To the end of the first round, which the records joined late.
  for (DWORD cycle = 1; cycle < kCycles; ++cycle) Cycle();

  // In each of two rounds, another file behind every process at the round's
  // start, the stamp as it was: the cycle that shows its path is its turn.
  // Each process once a round, the same share of them in every cycle, looked
  // up once; the turns of one round tell nothing of the next's.
  std::vector<DWORD> turns[2];
  const long lookups = SystemDouble::CallCount(Call::GetModuleFileNameExW);
  for (int round = 0; round < 2; ++round) {
    const char16_t* path = round == 0 ? u"C:\\b.exe" : u"C:\\c.exe";
    for (DWORD id = 1; id <= kProcesses; ++id) {
      SystemDouble::AddProcess(process(id, (round + 2) * 1000 + id, path));
    }
    turns[round].assign(kProcesses, kCycles);
    std::vector<long> reads;
    for (DWORD cycle = 0; cycle < kCycles; ++cycle) {
      const long before = SystemDouble::ImageFileReads();
      Cycle();
      reads.push_back(SystemDouble::ImageFileReads() - before);
      for (DWORD id = 1; id <= kProcesses; ++id) {
        if (std::u16string(Record(id).imagePath) == path && turns[round][id - 1] == kCycles) {
          turns[round][id - 1] = cycle;
        }
      }
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(reads, std::vector<long>(kCycles, kPerCycle));
    std::vector<DWORD> perCycle(kCycles + 1, 0);
    for (DWORD turn : turns[round]) ++perCycle[turn];
    EXPECT_EQ(perCycle[kCycles], 0u) << "not seen within the round";
    EXPECT_EQ(std::vector<DWORD>(perCycle.begin(), perCycle.end() - 1),
              std::vector<DWORD>(kCycles, kPerCycle));
    EXPECT_EQ(SystemDouble::CallCount(Call::GetModuleFileNameExW),
              lookups + long{(round + 1) * kProcesses});
  }
  DWORD kept = 0;
  for (DWORD i = 0; i < kProcesses; ++i) kept += turns[0][i] == turns[1][i];
  EXPECT_LT(kept, kProcesses / 4) << "the turns stay from one round to the next";
  // The same files: no more lookups.
  for (DWORD cycle = 0; cycle < kCycles; ++cycle) Cycle();
  EXPECT_EQ(SystemDouble::CallCount(Call::GetModuleFileNameExW), lookups + long{2 * kProcesses});
}

TEST_F(ProcessTest, FileUnknownLeavesItToTheStampAndOneCarriedWithTheTimesTellsAtOnce) {
  constexpr DWORD kCycles = ProcessTablePass::kImageFileCycles;
  // 4: a file the system does not tell (the host may not read it); 8: one
  // the times' reading carries; 12: one that could not be read at first.
  ProcessScript hidden = Process(4);
  hidden.imageStamp = 7;
  ProcessScript carried = Process(8);
  carried.imageStamp = 7;
  carried.imageFile = platform::ImageFile{1, 8, true};
  carried.imageFileWithTimes = true;
  ProcessScript late = Process(12);
  late.imageStamp = 7;
  for (const ProcessScript& script : {hidden, carried, late}) SystemDouble::AddProcess(script);
  Cycle();
  const long reads = SystemDouble::ImageFileReads();

  hidden.moduleFileName = carried.moduleFileName = late.moduleFileName = u"C:\\other.exe";
  carried.imageFile.inode = 9;
  late.imageFile = platform::ImageFile{1, 12, true};
  for (const ProcessScript& script : {hidden, carried, late}) SystemDouble::AddProcess(script);
  Cycle();  // the carried file at once, and not read
  EXPECT_EQ(std::u16string(Record(8).imagePath), u"C:\\other.exe");
  for (DWORD cycle = 1; cycle < kCycles; ++cycle) Cycle();
  // Only the stamp could tell for 4, and it stayed; 12's file, once known,
  // is not the lookup's, which knew none.
  EXPECT_EQ(std::u16string(Record(4).imagePath), u"C:\\p4.exe");
  EXPECT_EQ(std::u16string(Record(12).imagePath), u"C:\\other.exe");
  EXPECT_EQ(SystemDouble::ImageFileReads(), reads + 2);  // 4 and 12, each in its turn
  // A stamp that changes reads the file at once, for the lookup it makes.
  hidden.imageStamp = 8;
  SystemDouble::AddProcess(hidden);
  Cycle();
  EXPECT_EQ(std::u16string(Record(4).imagePath), u"C:\\other.exe");
}

// Where the times' reading carries the count of the programs a process has
// started, another start shows even where the file is the same (an exec of
// the same program, or of another one and back between two cycles); a file
// read without the count is compared by the file alone.
TEST_F(ProcessTest, ACountOfStartsCarriedWithTheFileTellsAStartOfTheSameFile) {
  constexpr DWORD kCycles = ProcessTablePass::kImageFileCycles;
  ProcessScript process = Process(8);
  process.imageStamp = 7;
  process.imageFile = platform::ImageFile{1, 8, true, 3, true};
  process.imageFileWithTimes = true;
  SystemDouble::AddProcess(process);
  Cycle();
  const long lookups = SystemDouble::CallCount(Call::GetModuleFileNameExW);

  process.moduleFileName = u"C:\\again.exe";
  process.imageFile.programsStarted = 4;
  SystemDouble::AddProcess(process);
  Cycle();  // the next start of the same file, at once
  EXPECT_EQ(std::u16string(Record(8).imagePath), u"C:\\again.exe");
  const long afterStart = SystemDouble::CallCount(Call::GetModuleFileNameExW);
  EXPECT_GT(afterStart, lookups);
  Cycle();
  EXPECT_EQ(SystemDouble::CallCount(Call::GetModuleFileNameExW), afterStart) << "the same count";

  // Read from where no count is kept, in its turns: the same file.
  process.imageFileWithTimes = false;
  process.imageFile.programsStarted = 0;
  process.imageFile.programsStartedKnown = false;
  SystemDouble::AddProcess(process);
  const long reads = SystemDouble::ImageFileReads();
  for (DWORD cycle = 0; cycle < 2 * kCycles; ++cycle) Cycle();
  EXPECT_GE(SystemDouble::ImageFileReads(), reads + 1);
  EXPECT_EQ(SystemDouble::CallCount(Call::GetModuleFileNameExW), afterStart);
}

TEST_F(ProcessTest, FailedPathLookupIsRetriedInLaterCyclesWithinATimeBudgetPerCycle) {
  // A passing failure: the path is found in the next cycle.
  Add(4, 100, 0);
  SystemDouble::FailCall(Call::GetModuleFileNameExW);
  Cycle();
  ASSERT_EQ(Ids(), (IdList{4}));
  EXPECT_EQ(Record(4).imagePath[0], 0);
  SystemDouble::SetProcessTimes(4, 300, 0);
  Cycle();
  EXPECT_EQ(std::u16string(Record(4).imagePath), u"C:\\p4.exe");
  EXPECT_EQ(Record(4).cpuUsage, 20u);

  // Processes whose path cannot be found: each is tried in turn, for no
  // longer than the budget in one cycle, none left out. With lookups that
  // cost nothing, every one of them in every cycle, however many.
  constexpr DWORD kPathless = 300;
  for (DWORD id = 100; id < 100 + kPathless; ++id) {
    ProcessScript pathless = Process(id);
    pathless.hasModuleFileName = false;
    SystemDouble::AddProcess(pathless);
  }
  Cycle();
  long before = SystemDouble::CallCount(Call::GetModuleFileNameExW);
  auto retriesPerCycle = [&](int cycles) {
    std::vector<long> retries;
    for (int cycle = 0; cycle < cycles; ++cycle) {
      Cycle();
      const long now = SystemDouble::CallCount(Call::GetModuleFileNameExW);
      retries.push_back(now - before);
      before = now;
    }
    return retries;
  };
  EXPECT_EQ(retriesPerCycle(2), (std::vector<long>{kPathless, kPathless}));
  // Lookups of a tenth of the budget: ten a cycle, the last one within it.
  SystemDouble::SetLookupMicroseconds(ProcessTablePass::kPathRetryMicroseconds / 10);
  EXPECT_EQ(retriesPerCycle(3), (std::vector<long>{10, 10, 10}));
  // Each has its turn: once their paths can be found, 30 cycles find all 300.
  for (DWORD id = 100; id < 100 + kPathless; ++id) Add(id);
  auto missing = [&] {
    int count = 0;
    for (DWORD id = 100; id < 100 + kPathless; ++id) count += Record(id).imagePath[0] == 0;
    return count;
  };
  retriesPerCycle(29);
  EXPECT_EQ(missing(), 10);
  EXPECT_EQ(retriesPerCycle(1), (std::vector<long>{10}));
  EXPECT_EQ(missing(), 0);
  SystemDouble::SetLookupMicroseconds(0);
  // Once found, a path is kept, and no more lookups are made.
  before = SystemDouble::CallCount(Call::GetModuleFileNameExW);
  Cycle();
  EXPECT_EQ(SystemDouble::CallCount(Call::GetModuleFileNameExW), before);
}

TEST_F(ProcessTest, WithoutMemoryTheTableStaysWholeAndTheNextCycleTriesAgain) {
  // Fail the first allocation of a cycle, then the second, and so on, until
  // a cycle runs without a failure.
  for (DWORD id : {4, 8, 12}) Add(id);
  bool stoppedAdding = false;
  for (long nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    ProcessTable table;
    TableCycle cycle(table);
    ProcessTablePass pass;
    HeapDouble::FailAllocation(nth);
    RunPass(cycle, pass, 1000);
    const bool failed = HeapDouble::FailedAllocations() > 0;
    HeapDouble::Clear();

    IdList seen;
    for (const ProcessEntry* entry = table.front(); entry != nullptr; entry = entry->next) {
      seen.push_back(entry->record.processId);
      EXPECT_EQ(table.Find(entry->record.processId), entry);
    }
    ASSERT_EQ(seen.size(), table.count());
    // An entry without memory ends the refresh: nothing after it is added.
    stoppedAdding = stoppedAdding || seen == IdList{4};

    RunPass(cycle, pass, 1000);
    EXPECT_EQ(table.count(), 3u);
    for (DWORD id : {4, 8, 12}) EXPECT_NE(table.Find(id), nullptr) << id;
    ExpectNothingOpen();
    if (!failed) break;
  }
  EXPECT_TRUE(stoppedAdding);
}

}  // namespace
}  // namespace tavrel::testing
