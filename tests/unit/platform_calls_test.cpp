// Every platform call that can fail, made from its row of win32/calls.inc,
// as the module sees it: an injected failure returns the row's failure value
// and is counted once, a held call blocks until released, and a call on a
// process handle without the row's rights is refused before the double's
// answer reads anything.

#include <gtest/gtest.h>

#include <thread>

#include "platform/calls_posix.h"
#include "tests/double/call_hold.h"
#include "tests/double/system_double.h"
#include "win32/win32_contract.h"

namespace tavrel::testing {
namespace {

using namespace platform;  // the rows name their rights unqualified

// Calls `function` with every argument zero: a row's failure comes before the
// call reads its arguments.
template <typename Result, typename... Arguments>
Result CallWithZeros(Result (*function)(Arguments...)) {
  return function(Arguments{}...);
}

// The same, on a process handle, which a row's rights are asked of.
template <typename Result, typename First, typename... Rest>
Result CallOnHandle(Result (*function)(First, Rest...), HANDLE process) {
  return function(process, Rest{}...);
}

template <ACCESS_MASK needed, typename Function, typename Result>
bool RefusedWithout(Function function, HANDLE process, Result refused) {
  if constexpr (needed == 0) {
    return true;
  } else {
    return CallOnHandle(function, process) == refused;
  }
}

struct Row {
  const char* name;
  Call call;
  const char16_t* library;  // null: linked by name
  void (*linked)();
  ACCESS_MASK rights;
  bool (*fails)(void (*entry)());
  bool (*refused)(void (*entry)(), HANDLE process);
};

#define TAVREL_ROW(library, linked, name, result, parameters, arguments, failure, rights)  \
  {#name,                                                                                  \
   Call::name,                                                                             \
   library,                                                                                \
   linked,                                                                                 \
   rights,                                                                                 \
   [](void (*entry)()) {                                                                   \
     return CallWithZeros(reinterpret_cast<result(*) parameters>(entry)) == (failure);     \
   },                                                                                      \
   [](void (*entry)(), HANDLE process) {                                                   \
     return RefusedWithout<rights>(reinterpret_cast<result(*) parameters>(entry), process, \
                                   RefusedValue<Call::name, result>(failure));             \
   }},
#define TAVREL_LINKED_ROW(name, ...) \
  TAVREL_ROW(nullptr, reinterpret_cast<void (*)()>(&name), name, __VA_ARGS__)
const Row kRows[] = {
#define TAVREL_LINKED TAVREL_LINKED_ROW
#define TAVREL_EMULATED TAVREL_LINKED_ROW
#define TAVREL_NTDLL(name, ...) TAVREL_ROW(u"ntdll.dll", nullptr, name, __VA_ARGS__)
#define TAVREL_KERNEL32(name, ...) TAVREL_ROW(u"kernel32.dll", nullptr, name, __VA_ARGS__)
#include "win32/calls.inc"
};
#undef TAVREL_LINKED_ROW
#undef TAVREL_ROW
static_assert(sizeof kRows / sizeof kRows[0] == static_cast<size_t>(Call::kCount),
              "a row for every call that can fail");

void (*EntryOf(const Row& row))() {
  if (row.library == nullptr) return row.linked;
  return reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(row.library), row.name));
}

class PlatformCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { SystemDouble::Reset(); }
  void TearDown() override { SystemDouble::Reset(); }
};

TEST_F(PlatformCallsTest, EveryRowFailsAsItsRowSaysThroughTheOneRoute) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    void (*entry)() = EntryOf(row);
    ASSERT_NE(entry, nullptr);
    const long before = SystemDouble::CallCount(row.call);
    SystemDouble::FailCall(row.call);
    EXPECT_TRUE(row.fails(entry));
    EXPECT_EQ(SystemDouble::CallCount(row.call), before + 1);
  }
}

TEST_F(PlatformCallsTest, EveryRowCanBeHeldBeforeTheDoubleTakesItsLock) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    void (*entry)() = EntryOf(row);
    ASSERT_NE(entry, nullptr);
    SystemDouble::FailCall(row.call);  // once let go, the call ends without its answer
    CallHold::Arm(row.call);
    bool failed = false;
    std::thread caller([&] { failed = row.fails(entry); });
    EXPECT_TRUE(CallHold::WaitUntilHeld());
    // The script is free while the call is held.
    SystemDouble::SetMemory(1, 1);
    CallHold::Release();
    caller.join();
    EXPECT_TRUE(failed);
  }
}

TEST_F(PlatformCallsTest, EveryRowOnAProcessRefusesAHandleWithoutItsRights) {
  ProcessScript process;
  process.id = 42;
  SystemDouble::AddProcess(process);
  HANDLE bare = OpenProcess(0, FALSE, 42);
  ASSERT_NE(bare, nullptr);
  int onProcesses = 0;
  for (const Row& row : kRows) {
    if (row.rights == 0) continue;
    SCOPED_TRACE(row.name);
    ++onProcesses;
    EXPECT_TRUE(row.refused(EntryOf(row), bare));
  }
  // GetProcessTimes, GetModuleFileNameExW, QueryFullProcessImageNameW and
  // ZwQueryInformationProcess.
  EXPECT_EQ(onProcesses, 4);
  CloseHandle(bare);
}

// A handle must hold every right a call needs: GetModuleFileNameExW, which
// needs two, refuses a handle that holds one of them, whichever it is.
TEST_F(PlatformCallsTest, AHandleHoldingOneOfTwoRightsIsRefused) {
  ProcessScript process;
  process.id = 42;
  process.hasModuleFileName = true;
  process.moduleFileName = u"C:\\p42.exe";
  SystemDouble::AddProcess(process);
  struct Case {
    ACCESS_MASK opened;
    DWORD length;  // of the name GetModuleFileNameExW gives; 0: refused
  } const cases[] = {
      {PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, 10},
      {PROCESS_QUERY_INFORMATION, 0},
      {PROCESS_VM_READ, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opened);
    HANDLE handle = OpenProcess(c.opened, FALSE, 42);
    ASSERT_NE(handle, nullptr);
    WCHAR name[64] = {};
    EXPECT_EQ(GetModuleFileNameExW(handle, nullptr, name, 64), c.length);
    CloseHandle(handle);
  }
}

}  // namespace
}  // namespace tavrel::testing
