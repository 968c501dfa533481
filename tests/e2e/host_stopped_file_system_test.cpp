// A program that runs from a file system whose server has stopped, as a
// program does from a network share that stopped answering: whatever asks
// that file system waits. The module must keep answering its readers, and
// Stop must return.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "tests/e2e/host.h"
#include "tests/e2e/host_checks.h"

namespace tavrel::host {
namespace {

using std::chrono::seconds;

pid_t Spawn(const char* program, const char* const* arguments) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    execv(program, const_cast<char* const*>(arguments));
    _exit(127);
  }
  return child;
}

void End(pid_t* process) {
  if (*process <= 0) return;
  kill(*process, SIGKILL);  // a stopped process ends as well
  waitpid(*process, nullptr, 0);
  *process = 0;
}

template <typename Condition>
bool WaitFor(Condition condition, int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += 20) {
    if (condition()) return true;
    SleepMilliseconds(20);
  }
  return condition();
}

std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class StoppedFileSystemTest : public ModuleHostTest {
 protected:
  void TearDown() override {
    End(&program_);
    End(&server_);  // the connection goes with it: a call still waiting fails
    if (!mountPoint_.empty()) {
      umount2(mountPoint_.c_str(), MNT_DETACH);
      rmdir(mountPoint_.c_str());
    }
    ModuleHostTest::TearDown();
  }

  // Mounts the server's file system and runs /bin/sleep from it. False,
  // with the reason in `why`, where this system cannot.
  bool RunProgramFromFuse(std::string* why) {
#ifndef TAVREL_FUSE_SERVER
    *why = "built without libfuse3 (scripts/setup installs libfuse3-dev)";
    return false;
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      *why = "/dev/fuse is missing or not usable here";
      return false;
    }
    char directory[] = "/tmp/tavrel-fuse-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
      *why = "no temporary directory";
      return false;
    }
    mountPoint_ = directory;
    const char* serverArguments[] = {TAVREL_FUSE_SERVER, "/bin/sleep", directory, nullptr};
    server_ = Spawn(TAVREL_FUSE_SERVER, serverArguments);
    programPath_ = mountPoint_ + "/program";
    struct stat status;
    if (!WaitFor([&] { return stat(programPath_.c_str(), &status) == 0; }, 5000)) {
      *why = "the FUSE file system could not be mounted (no permission to mount?)";
      return false;
    }
    const char* programArguments[] = {programPath_.c_str(), "600", nullptr};
    program_ = Spawn(programPath_.c_str(), programArguments);
    const std::string link = "/proc/" + std::to_string(program_) + "/exe";
    char target[4096];
    if (!WaitFor([&] {
          const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
          return length > 0 && std::string(target, static_cast<size_t>(length)) == programPath_;
        }, 5000)) {
      *why = "a program on the FUSE file system did not start";
      return false;
    }
    return true;
#endif
  }

  // Stops the server, or unblocks everything waiting on it by ending it.
  void StopServer() { kill(server_, SIGSTOP); }
  void EndServer() { End(&server_); }

  std::string mountPoint_;
  std::string programPath_;
  pid_t server_ = 0;
  pid_t program_ = 0;
};

TEST_F(StoppedFileSystemTest, ReadersKeepAnsweringAndStopReturns) {
  std::string why;
  if (!RunProgramFromFuse(&why)) GTEST_SKIP() << "skipped: " << why;
  StopServer();
  // Started now, the module meets the program as a new process in its first
  // table pass and looks up its path.
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);

  // A reader that goes on until the table shows the program with its path.
  std::atomic<bool> found{false};
  auto reader = std::async(std::launch::async, [&] {
    const auto deadline = std::chrono::steady_clock::now() + seconds(15);
    while (!found && std::chrono::steady_clock::now() < deadline) {
      int32_t usage[2] = {0, 0};
      module.GetCpuMemoryUsage(usage);
      ProcessUsageRecord* array = nullptr;
      int32_t count = 0;
      if (module.GetProcessUsage(&array, &count) == 1) {
        for (int32_t i = 0; i < count; ++i) {
          if (array[i].processId == static_cast<uint32_t>(program_) &&
              SamePath(array[i].imagePath, Utf16(programPath_))) {
            found = true;
          }
        }
        module.FreeProcessUsage(array);
      }
      SleepMilliseconds(50);
    }
  });
  // A reader held for good would hold this test too: past the deadline the
  // server is ended, which lets every waiting call fail.
  if (reader.wait_for(seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "a reader was still waiting after 20 s";
    EndServer();
  }
  reader.wait();
  EXPECT_TRUE(found) << "the program on the stopped file system was not listed with its path";

  auto stopped = std::async(std::launch::async, [] { module.Stop(); });
  if (stopped.wait_for(seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "Stop had not returned after 10 s";
    EndServer();
  }
  stopped.wait();
}

}  // namespace
}  // namespace tavrel::host
