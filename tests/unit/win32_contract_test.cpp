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

}  // namespace
}  // namespace tavrel::platform
