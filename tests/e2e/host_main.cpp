// The host test program: GoogleTest, or the child some tests start.
#include <gtest/gtest.h>

#include "tests/e2e/host.h"

int main(int argc, char** argv) {
  if (tavrel::host::RunAsChild(argc, argv)) return 0;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
