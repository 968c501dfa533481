#include "win32/win32_contract.h"

#include <gtest/gtest.h>

namespace tavrel::platform {
namespace {

TEST(Win32Contract, AHandleIsGrantedOnlyWhenEveryRequestedRightIs) {
  constexpr ACCESS_MASK kFull = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
  struct Case {
    ACCESS_MASK granted, requested;
    bool grants;
  } const cases[] = {
      {kFull, kFull, true},
      {kFull | PROCESS_QUERY_LIMITED_INFORMATION, kFull, true},
      {kFull, PROCESS_VM_READ, true},
      // Two rights asked, one of them not granted: refused whole.
      {PROCESS_QUERY_INFORMATION, kFull, false},
      {PROCESS_QUERY_LIMITED_INFORMATION, PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ,
       false},
      {0, PROCESS_QUERY_LIMITED_INFORMATION, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrantsAll(c.granted, c.requested), c.grants)
        << std::hex << "granted " << c.granted << ", requested " << c.requested;
  }
}

TEST(Win32Contract, QueryInformationCarriesTheLimitedRightOnTheHandle) {
  const ACCESS_MASK held = ProcessAccessHeld(PROCESS_QUERY_INFORMATION);
  EXPECT_TRUE(GrantsAll(held, kProcessTimesAccess));
  EXPECT_TRUE(GrantsAll(held, kFullImageNameAccess));
  EXPECT_FALSE(GrantsAll(held, kModuleFileNameAccess));  // no right to read memory
  EXPECT_EQ(ProcessAccessHeld(PROCESS_VM_READ), PROCESS_VM_READ);
  EXPECT_FALSE(GrantsAll(ProcessAccessHeld(PROCESS_QUERY_LIMITED_INFORMATION),
                         kNativeImageNameAccess));
}

// Every call on a process handle, and whether a handle opened with the
// limited right, with PROCESS_QUERY_INFORMATION (as the process table opens
// its handles), or with that and the right to read memory allows it.
TEST(Win32Contract, EachProcessCallNeedsTheRightsItsRuleNames) {
  const ACCESS_MASK limited = ProcessAccessHeld(PROCESS_QUERY_LIMITED_INFORMATION);
  const ACCESS_MASK query = ProcessAccessHeld(PROCESS_QUERY_INFORMATION);
  const ACCESS_MASK full = ProcessAccessHeld(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  struct Case {
    const char* call;
    ACCESS_MASK needed;
    bool byLimited, byQuery, byFull;
  } const cases[] = {
      {"GetProcessTimes", kProcessTimesAccess, true, true, true},
      {"QueryFullProcessImageNameW", kFullImageNameAccess, true, true, true},
      {"GetModuleFileNameExW", kModuleFileNameAccess, false, false, true},
      {"ZwQueryInformationProcess", kNativeImageNameAccess, false, true, true},
      {"ProcessImageStamp", kProcessImageStampAccess, true, true, true},
      {"ProcessImageFile", kProcessImageFileAccess, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrantsAll(limited, c.needed), c.byLimited) << c.call;
    EXPECT_EQ(GrantsAll(query, c.needed), c.byQuery) << c.call;
    EXPECT_EQ(GrantsAll(full, c.needed), c.byFull) << c.call;
  }
}

}  // namespace
}  // namespace tavrel::platform
