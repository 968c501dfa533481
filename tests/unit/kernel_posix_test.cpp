// The kernel emulation: the Win32 semantics the module relies on.

#include <gtest/gtest.h>

#include "tests/double/kernel_instruments.h"
#include "tests/double/system_double.h"

namespace tavrel::testing {
namespace {

using platform::GetKernelStats;
using platform::ObjectKind;

class KernelTest : public ::testing::Test {
 protected:
  // The cases compare absolute counts of live objects and references, so each one has to begin
  // from a reset system.
  void SetUp() override { SystemDouble::Reset(); }
};

TEST_F(KernelTest, AutoResetEventReleasesOneWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // The successful wait above consumed the signal, so with no further SetEvent this one times out.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(GetKernelStats().Live(ObjectKind::Event), 1);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_EQ(GetKernelStats().Live(ObjectKind::Event), 0);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

TEST_F(KernelTest, TimedWaitExpiresOnTheClockInUse) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // The event is still unsignalled here, so the 5 ms wait can end only by its timeout, with
  // virtual time switched off.
  platform::UseVirtualTime(false);
  EXPECT_EQ(WaitForSingleObject(event, 5), WAIT_TIMEOUT);
  platform::UseVirtualTime(true);
  SetEvent(event);  // manual reset: stays signalled
  EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  CloseHandle(event);
}

// Blocks its thread until the event is set, so the test decides when the thread ends.
unsigned WaitForEvent(void* event) {
  return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0 ? 0 : 1;
}

TEST_F(KernelTest, ThreadHandleIsSignalledWhenTheThreadEnds) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  unsigned threadId = 0;
  // _beginthreadex returns the handle as an integer, 0 on failure, which the cast turns into the
  // null checked below.
  auto thread = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, WaitForEvent, event, 0, &threadId));
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(threadId, 0u);
  // Cannot race with the thread's end: the thread stays blocked until SetEvent below.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(GetKernelStats().runningThreads, 0);
  // The thread has ended, yet its object counts as live until the handle is closed.
  EXPECT_EQ(GetKernelStats().Live(ObjectKind::Thread), 1);
  CloseHandle(thread);
  CloseHandle(event);
  EXPECT_EQ(GetKernelStats().Live(ObjectKind::Thread), 0);
}

TEST_F(KernelTest, LibrariesAreFoundByNameAndCountedPerReference) {
  HMODULE first = LoadLibraryW(u"NTDLL.DLL");
  HMODULE second = LoadLibraryW(u"ntdll.dll");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(GetModuleHandleW(u"ntdll.dll"), first);
  EXPECT_EQ(LoadLibraryW(u"nosuch.dll"), nullptr);
  EXPECT_NE(GetProcAddress(first, "NtQuerySystemInformation"), nullptr);
  EXPECT_EQ(GetProcAddress(first, "NtSetSystemInformation"), nullptr);
  // Two loads make two references; neither GetModuleHandleW nor the failed load of nosuch.dll adds
  // one.
  EXPECT_EQ(GetKernelStats().libraryReferences, 2);
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_FALSE(FreeLibrary(first));  // no reference left to free
  EXPECT_EQ(GetKernelStats().libraryReferences, 0);
}

}  // namespace
}  // namespace tavrel::testing
