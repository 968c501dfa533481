// Many host threads reading without pause while another starts and stops
// sampling and processes come and go by the hundred. Meant for the
// ThreadSanitizer build, where any unguarded access is reported; every build
// checks that every array is whole.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/e2e/host.h"
#include "tests/e2e/host_checks.h"

namespace tavrel::host {
namespace {

TEST(HostStressTest, ReadersLifecycleAndShortLivedProcessesTogether) {
  Module module;
  std::string error;
  ASSERT_TRUE(LoadModule(&module, &error)) << error;
  ASSERT_EQ(module.Init(), 1);

  Readers readers(module, 16);
  std::atomic<bool> stop{false};
  std::atomic<long> faults{0};
  // Start and Stop alternate, now for less than a period, now for more, so
  // that cycles run and are cut short.
  std::thread lifecycle([&] {
    const int pauses[] = {50, 1300, 200, 1100, 10, 1500};
    for (int round = 0; !stop.load(); ++round) {
      if (module.Start() != 1) ++faults;
      SleepMilliseconds(pauses[round % 6]);
      module.Stop();
      SleepMilliseconds(20);
    }
  });
  // 500 children, or as many as come within 5 s (a round of the lifecycle's
  // pauses and more): a sanitizer's build forks far slower.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 500 && std::chrono::steady_clock::now() < deadline; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    SleepMilliseconds(8);
  }
  stop = true;
  lifecycle.join();
  readers.Join();
  module.Stop();
  module.Uninit();
  UnloadModule();
  EXPECT_EQ(faults.load() + readers.faults(), 0);
  EXPECT_GT(readers.arrays(), 0);
}

}  // namespace
}  // namespace tavrel::host
