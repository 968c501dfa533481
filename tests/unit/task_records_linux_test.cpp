// The task iterator's records as a host thread that forks at any moment of
// their growing or letting go leaves them to the child: what the child
// uses and unmaps of them lies inside what was mapped, and the records
// kept are whole.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "linux/task_records_linux.h"
#include "tests/unit/fork_stepper.h"

namespace tavrel::platform {
namespace {

using tavrel::testing::ForkStepper;

constexpr size_t kFirstRoom = 2048;
constexpr size_t kKept = 1000;  // records numbered 1, 2, ... before the growing

TaskRecords records;
uintptr_t above = 0;  // the page right above the records' first mapping
size_t pageBytes = 0;

uintptr_t PageAbove(const void* end) {
  return (reinterpret_cast<uintptr_t>(end) + pageBytes - 1) / pageBytes * pageBytes;
}

// Whether [start, end) lies inside one mapping of this process.
bool InOneMapping(uintptr_t start, uintptr_t end) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  bool inside = false;
  char line[512];
  while (!inside && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0;
    inside = std::sscanf(line, "%lx-%lx", &from, &to) == 2 && from <= start && end <= to;
  }
  std::fclose(maps);
  return inside;
}

// A child's checks: the room the records tell of is mapped, the records
// kept are there, and letting them go leaves the page above mapped.
int UseAndLetGoInTheChild() {
  int failed = 0;
  const TavrelTaskRecord* held = records.Records();
  if (held != nullptr) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(held);
    failed += !InOneMapping(start, reinterpret_cast<uintptr_t>(records.Numbers() + records.Room()));
    for (size_t i = 0; i < kKept; ++i) failed += held[i].processId != i + 1;
  }
  records.Free();
  failed += msync(reinterpret_cast<void*>(above), pageBytes, MS_ASYNC) != 0;
  failed += records.Records() != nullptr || records.Room() != 0;
  return failed;
}

TEST(TaskRecordsFork, AChildForkedAsTheRecordsGrowOrGoUsesAndUnmapsOnlyWhatWasMapped) {
  if (!ForkStepper::Supported()) GTEST_SKIP() << "instructions cannot be stepped here";
  pageBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Moment {
    const char* what;
    const char* function;  // mangled
    void (*run)();
  };
  const Moment moments[] = {
      {"growing", "_ZN6tavrel8platform11TaskRecords7ReserveEmm",
       [] { EXPECT_TRUE(records.Reserve(2 * kFirstRoom, kKept * sizeof(TavrelTaskRecord))); }},
      {"letting go", "_ZN6tavrel8platform11TaskRecords4FreeEv", [] { records.Free(); }},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.what);
    // Memory of no access first, as large as the grown records: the
    // mapping made next lies right below it, as a rule, so that room told
    // past the mapping is caught, and a letting go past it takes only this.
    const size_t guardBytes = 2 * kFirstRoom * (sizeof(TavrelTaskRecord) + sizeof(DWORD));
    void* guard = mmap(nullptr, guardBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    ASSERT_TRUE(records.Reserve(kFirstRoom, 0));
    for (size_t i = 0; i < kKept; ++i) records.Records()[i].processId = static_cast<DWORD>(i + 1);
    above = PageAbove(records.Numbers() + records.Room());
    void* placed = nullptr;
    if (msync(reinterpret_cast<void*>(above), pageBytes, MS_ASYNC) != 0) {
      placed = mmap(reinterpret_cast<void*>(above), pageBytes, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      ASSERT_EQ(placed, reinterpret_cast<void*>(above));
    }
    ASSERT_TRUE(ForkStepper::Arm(moment.function, {"_ZN6tavrel8platform11TaskRecords"},
                                 UseAndLetGoInTheChild));
    moment.run();
    EXPECT_TRUE(ForkStepper::Done());
    EXPECT_GT(ForkStepper::Forked(), 0);
    EXPECT_EQ(ForkStepper::Failed(), 0) << "of " << ForkStepper::Forked() << " children";
    records.Free();
    if (placed != nullptr) munmap(placed, pageBytes);
    munmap(guard, guardBytes);
  }
}

}  // namespace
}  // namespace tavrel::platform
