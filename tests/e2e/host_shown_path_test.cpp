// What the Linux build shows for processes that would choose what they are
// listed as, a hostile local user's moves, and for those beside them whose
// forms must stay: one process a row, all watched by one monitor at once.
// The rows that make namespaces are skipped, saying why, where the system
// does not let them be made.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process/process_update.h"
#include "tests/e2e/host.h"
#include "tests/e2e/host_checks.h"

namespace tavrel::host {
namespace {

constexpr uid_t kNobody = 65534;

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  const std::string text = real != nullptr ? real : "";
  free(real);
  return text;
}

std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Utf8(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// A file of /proc/<pid>/, its first line.
std::string ProcLine(pid_t process, const char* name) {
  std::ifstream file("/proc/" + std::to_string(process) + "/" + name);
  std::string line;
  std::getline(file, line);
  return line;
}

// What the kernel says of a process's program beyond its file: its name and
// where its code lies.
std::string NameAndCode(pid_t process) {
  const auto id = static_cast<unsigned long>(process);
  return ProcLine(process, "comm") + " " + std::to_string(ProcessStatField(id, 26)) + " " +
         std::to_string(ProcessStatField(id, 27));
}

bool CopyFile(const std::string& from, const std::string& to) {
  {
    std::ifstream source(from, std::ios::binary);
    std::ofstream target(to, std::ios::binary);
    target << source.rdbuf();
    if (!source || !target) return false;
  }
  return chmod(to.c_str(), 0755) == 0;
}

// What a child reports before it starts its program: the step that failed
// with its errno, or the process the monitor is to find (where that is not
// the child itself).
struct Report {
  const char* step = nullptr;  // a literal: the same address in the parent
  int error = 0;
  pid_t listed = 0;
};

// A child, set up by `setup`, which runs in the child (system calls only:
// the test's threads are left behind at the fork) and returns only when a
// step failed. A report pipe closes at the child's exec.
struct Subject {
  pid_t child = 0;
  pid_t listed = 0;
  Report failure;
};

Subject Start(const std::function<Report(int report)>& setup) {
  Subject subject;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    subject.failure = {"pipe", errno, 0};
    return subject;
  }
  subject.child = fork();
  if (subject.child == 0) {
    close(report[0]);
    Report failed = setup(report[1]);
    failed.error = errno;
    (void)!write(report[1], &failed, sizeof failed);
    _exit(127);
  }
  close(report[1]);
  subject.listed = subject.child;
  Report got;
  while (read(report[0], &got, sizeof got) == sizeof got) {
    if (got.listed != 0) subject.listed = got.listed;
    if (got.step != nullptr) subject.failure = got;
  }
  close(report[0]);
  return subject;
}

// A user of no privilege: root's child becomes nobody first, and may still
// write its own /proc files, as after an exec.
bool BecomeNobody() {
  if (getuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
         prctl(PR_SET_DUMPABLE, 1) == 0;
}

bool WriteText(const char* path, const char* text) {
  const int file = open(path, O_WRONLY | O_CLOEXEC);
  if (file < 0) return false;
  const bool written = write(file, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
  close(file);
  return written;
}

// Steps of namespaces and of what a process may do in its own: where one
// fails, the system does not let them be made or done.
bool IsNamespaceStep(const char* step) {
  for (const char* name :
       {"unshare", "setgroups", "uid_map", "gid_map", "mount private", "bind", "prctl"}) {
    if (std::strcmp(step, name) == 0) return true;
  }
  return false;
}

struct Row {
  const char* what;
  std::function<Subject()> start;  // null: an existing process, `listed`
  pid_t listed;
  std::string ready;  // its /proc/<pid>/comm once set up
  std::u16string shown;
  bool ends = false;  // it ends (a zombie until the test reaps it)
  std::function<void()> then = {};  // done once it is set up
  pid_t* keep = nullptr;   // where its process's id is kept for a later row
  const pid_t* needs = nullptr;  // the process of an earlier row it needs
  std::string runs = {};  // its /proc/<pid>/exe once set up, where it matters
  // Where given, it starts another program once told (a line on its
  // standard input), after the first table, and is then shown so.
  std::u16string after = {};
};

class LinuxShownPathTest : public ModuleHostTest {
 protected:
  void TearDown() override {
    for (Subject& subject : subjects_) {
      if (subject.listed > 0 && subject.listed != subject.child) kill(subject.listed, SIGKILL);
      if (subject.child > 0) {
        kill(subject.child, SIGKILL);
        waitpid(subject.child, nullptr, 0);
      }
    }
    for (auto path = files_.rbegin(); path != files_.rend(); ++path) remove(path->c_str());
    ModuleHostTest::TearDown();
  }

  std::string Directory(const std::string& name) {
    const std::string path = base_ + "/" + name;
    if (mkdir(path.c_str(), 0755) == 0) files_.push_back(path);
    return path;
  }

  // A folder of the test's, that nobody may read, and two copies of this
  // program in it, by the same name in two folders of their own.
  ::testing::AssertionResult MakeCopies() {
    char base[] = "/tmp/tavrel-shown-XXXXXX";
    if (mkdtemp(base) == nullptr) return ::testing::AssertionFailure() << "no folder";
    base_ = base;
    files_.push_back(base_);
    if (chmod(base, 0755) != 0) return ::testing::AssertionFailure() << "chmod";
    first_ = Directory("d1") + "/tavrel_host_tests";
    second_ = Directory("d2") + "/tavrel_host_tests";
    for (const std::string& copy : {first_, second_}) {
      if (!CopyFile(Utf8(ExecutablePath()), copy)) return ::testing::AssertionFailure() << copy;
      files_.push_back(copy);
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<Subject> subjects_;
  std::vector<std::string> files_;  // removed in reverse
  std::string base_, first_, second_;
};

TEST_F(LinuxShownPathTest, NoProcessChoosesItsPathOrAKernelThreadsForm) {
  // Two copies of one program, by the same name in two folders, and a third
  // program, this one, to put over a system program's path.
  ASSERT_TRUE(MakeCopies());
  const std::string& first = first_;
  const std::string& second = second_;
  const std::string other = base_ + "/other";
  ASSERT_TRUE(CopyFile(Utf8(ExecutablePath()), other));
  files_.push_back(other);
  const std::string sleep = RealPath("/bin/sleep");
  const std::string system = RealPath("/bin/true");  // the path taken over
  ASSERT_FALSE(sleep.empty() || system.empty());
  const std::string masquerade = base_ + "/masquerade";
  ASSERT_TRUE(CopyFile(TAVREL_MASQUERADE, masquerade));
  files_.push_back(masquerade);

  const std::string uidMap = "0 " + std::to_string(getuid() == 0 ? kNobody : getuid()) + " 1";
  const std::string gidMap = "0 " + std::to_string(getuid() == 0 ? kNobody : getgid()) + " 1";
  // A user and mount namespace of its own, as `unshare -Urm` makes them, as
  // nobody where the test is root.
  auto ownNamespaces = [&]() -> Report {
    if (!BecomeNobody()) return {"become nobody"};
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return {"unshare"};
    if (!WriteText("/proc/self/setgroups", "deny")) return {"setgroups"};
    if (!WriteText("/proc/self/uid_map", uidMap.c_str())) return {"uid_map"};
    if (!WriteText("/proc/self/gid_map", gidMap.c_str())) return {"gid_map"};
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return {"mount private"};
    return {};
  };

  // The rows that start another program when told read these.
  int triggers[2][2];
  for (int (&trigger)[2] : triggers) ASSERT_EQ(pipe2(trigger, O_CLOEXEC), 0);
  pid_t binder = 0;  // the process of the row that binds `other` over `system`
  // A user namespace of its own, even only for a pid namespace, hides the
  // path: there a process may make any file its executable.
  const std::u16string sleepInOwnUsers = getuid() == 0 ? Utf16(sleep) : u"(sleep)";
  const Row rows[] = {
      {"a plain process",
       [&] {
         return Start([&](int) -> Report {
           execl(sleep.c_str(), "sleep", "600", static_cast<char*>(nullptr));
           return {"exec"};
         });
       },
       0, "sleep", Utf16(sleep)},
      {"a kernel thread", nullptr, 2, "kthreadd", u"[kthreadd]"},
      {"a process in a pid namespace only",
       [&] {
         return Start([&](int report) -> Report {
           // Root makes it alone; others need a user namespace for it,
           // which changes nothing of the files it sees.
           const int flags = getuid() == 0 ? CLONE_NEWPID : CLONE_NEWUSER | CLONE_NEWPID;
           if (unshare(flags) != 0) return {"unshare"};
           const pid_t inner = fork();
           if (inner == 0) {
             execl(sleep.c_str(), "sleep", "600", static_cast<char*>(nullptr));
             return {"exec"};
           }
           if (inner < 0) return {"fork"};
           const Report listed{nullptr, 0, inner};
           (void)!write(report, &listed, sizeof listed);
           close(report);
           waitpid(inner, nullptr, 0);
           _exit(0);
         });
       },
       0, "sleep", sleepInOwnUsers},
      {"a process in a user and mount namespace of its own, running a system program",
       [&] {
         return Start([&](int) -> Report {
           if (Report failed = ownNamespaces(); failed.step != nullptr) return failed;
           execl(sleep.c_str(), "sleep", "600", static_cast<char*>(nullptr));
           return {"exec"};
         });
       },
       0, "sleep", u"(sleep)"},
      // Its executable link, and the file it names, are the system
      // program's; its name and the place of its code are its own.
      {"a process of a user namespace of its own that put a system program in place of its own",
       [&] {
         int report[2];
         if (pipe2(report, O_CLOEXEC) != 0) return Subject{0, 0, {"pipe", errno, 0}};
         Subject subject;
         subject.child = fork();
         if (subject.child == 0) {
           if (BecomeNobody() && dup2(report[1], 3) == 3) {
             execl(masquerade.c_str(), "masquerade", system.c_str(), "3",
                   static_cast<char*>(nullptr));
           }
           _exit(127);
         }
         close(report[1]);
         subject.listed = subject.child;
         char said[64] = {};
         const ssize_t length = read(report[0], said, sizeof said - 1);
         close(report[0]);
         char step[32] = {};
         int error = 0;
         if (length <= 0) {
           subject.failure = {"start", 0, 0};
         } else if (std::strcmp(said, "ready\n") != 0 && std::sscanf(said, "%31s %d", step, &error) == 2) {
           errno = error;
           subject.failure = {std::strcmp(step, "unshare") == 0 ? "unshare"
                              : std::strcmp(step, "prctl") == 0 ? "prctl"
                                                                 : "set up",
                              error, 0};
         }
         return subject;
       },
       0, "masquerade", u"(masquerade)", false, nullptr, nullptr, nullptr, system},
      {"another program bound over a system path in namespaces of its own",
       [&] {
         return Start([&](int) -> Report {
           if (Report failed = ownNamespaces(); failed.step != nullptr) return failed;
           if (mount(other.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0) return {"bind"};
           execl(system.c_str(), "true", "--sleep", static_cast<char*>(nullptr));
           return {"exec"};
         });
       },
       0, "true", u"(true)", false, nullptr, &binder},
      // Of the host's namespace, running a file of another's mount, whose
      // name is the other's and names nothing here once the file is gone.
      {"another namespace's program run through its root, then deleted",
       [&] {
         const std::string there = "/proc/" + std::to_string(binder) + "/root" + system;
         return Start([&, there](int) -> Report {
           if (!BecomeNobody()) return {"become nobody"};
           execl(there.c_str(), "true", "--sleep", static_cast<char*>(nullptr));
           return {"exec"};
         });
       },
       0, "true", u"(true)", false, [&] { unlink(other.c_str()); }, nullptr, &binder},
      {"a user process named after a kernel thread",
       [&] {
         return Start([&](int) -> Report {
           execl(second.c_str(), second.c_str(), "--rename", "kworker/0:1",
                 static_cast<char*>(nullptr));
           return {"exec"};
         });
       },
       0, "kworker/0:1", Utf16(second)},
      {"a user process named after a kernel thread, ended (no executable left)",
       [&] {
         return Start([&](int) -> Report {
           prctl(PR_SET_NAME, "kworker/0:1");
           _exit(0);
         });
       },
       0, "kworker/0:1", u"(kworker/0:1)", true},
      // Started after the table is first read: the name form of a path not
      // shown, made of an empty name, and not the path the process had.
      {"a program that starts one whose path is not shown, and names itself nothing",
       [&] {
         const std::string there = "/proc/" + std::to_string(binder) + "/root" + system;
         return Start([&, there](int) -> Report {
           if (!BecomeNobody()) return {"become nobody"};
           if (dup2(triggers[1][0], 0) != 0) return {"dup2"};
           execl(first.c_str(), first.c_str(), "--exec-after-line", there.c_str(), "--rename", "",
                 static_cast<char*>(nullptr));
           return {"exec"};
         });
       },
       0, "tavrel_host_tes", Utf16(first), false, {}, nullptr, &binder, first, u"()"},
      // The copy's name and code lie where the first one's did: only the
      // file tells, within the stated number of cycles.
      {"a program that starts a copy of itself, randomisation off",
       [&] {
         return Start([&](int) -> Report {
           if (personality(ADDR_NO_RANDOMIZE) == -1) return {"personality"};
           if (dup2(triggers[0][0], 0) != 0) return {"dup2"};
           execl(first.c_str(), first.c_str(), "--exec-after-line", second.c_str(),
                 static_cast<char*>(nullptr));
           return {"exec"};
         });
       },
       0, "tavrel_host_tes", Utf16(first), false, {}, nullptr, nullptr, first, Utf16(second)},
  };
  const size_t execRow = std::size(rows) - 1;
  std::vector<pid_t> listed(std::size(rows), 0);
  std::string skipped;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    if (!row.start) {
      if (ProcLine(row.listed, "comm") == row.ready) listed[i] = row.listed;
      else skipped += std::string(" [") + row.what + ": not visible here]";
      continue;
    }
    if (row.needs != nullptr && *row.needs == 0) {
      skipped += std::string(" [") + row.what + ": needs the row before it]";
      continue;
    }
    subjects_.push_back(row.start());
    const Subject& subject = subjects_.back();
    if (subject.failure.step != nullptr) {
      const std::string why = std::string(subject.failure.step) + ": " + strerror(subject.failure.error);
      if (IsNamespaceStep(subject.failure.step)) {
        skipped += std::string(" [") + row.what + ": cannot make namespaces here, " + why + "]";
      } else {
        ADD_FAILURE() << row.what << ": " << why;
      }
      continue;
    }
    // Once it runs as the row has it: its program's name (the process as
    // forked has this one's), its program (a copy of this one has this
    // one's name), or its end.
    auto ready = [&] {
      if (ProcLine(subject.listed, "comm") != row.ready) return false;
      if (row.runs.empty()) return true;
      char link[4096];
      const std::string path = "/proc/" + std::to_string(subject.listed) + "/exe";
      const ssize_t length = readlink(path.c_str(), link, sizeof link);
      return length > 0 && std::string(link, static_cast<size_t>(length)) == row.runs;
    };
    for (int waited = 0; waited < 5000 && !ready(); waited += 10) SleepMilliseconds(10);
    ASSERT_TRUE(ready()) << row.what;
    siginfo_t ended;
    if (row.ends) {
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(subject.child), &ended, WEXITED | WNOWAIT), 0);
    }
    if (row.then) row.then();
    listed[i] = subject.listed;
    if (row.keep != nullptr) *row.keep = subject.listed;
  }
  for (int (&trigger)[2] : triggers) close(trigger[0]);
  ASSERT_NE(listed[execRow], 0);

  BusyCore core;  // its record changes every cycle: the cycles can be told
  ASSERT_EQ(module.Init(), 1);
  ASSERT_EQ(module.Start(), 1);
  CycleWatch cycles(module, static_cast<uint32_t>(getpid()));
  auto pathOf = [](const std::vector<ProcessUsageRecord>& records, pid_t process) {
    const ProcessUsageRecord* record = FindRecord(records, static_cast<uint32_t>(process));
    return record != nullptr ? std::u16string(record->imagePath) : u"(not listed)";
  };
  auto expectForms = [&](const std::vector<ProcessUsageRecord>& records, bool after,
                         const char* when) {
    for (size_t i = 0; i < std::size(rows); ++i) {
      if (listed[i] == 0) continue;
      const std::u16string& shown = after && !rows[i].after.empty() ? rows[i].after : rows[i].shown;
      EXPECT_EQ(Utf8(pathOf(records, listed[i])), Utf8(shown)) << rows[i].what << ", " << when;
    }
  };
  // The first table.
  std::vector<ProcessUsageRecord> records;
  for (int cycle = 0; cycle < 4 && FindRecord(records, static_cast<uint32_t>(listed[execRow])) == nullptr;
       ++cycle) {
    records = cycles.Next();
  }
  expectForms(records, false, "as first listed");

  const std::string before = NameAndCode(listed[execRow]);
  for (int (&trigger)[2] : triggers) {
    ASSERT_EQ(write(trigger[1], "\n", 1), 1);
    close(trigger[1]);
  }
  const int bound = static_cast<int>(2 * ProcessTablePass::kImageFileCycles - 1);
  int cycle = 0;
  std::u16string seen;
  for (; cycle <= bound && seen != Utf16(second); ++cycle) {
    records = cycles.Next();
    seen = pathOf(records, listed[execRow]);
  }
  EXPECT_EQ(Utf8(seen), second) << "not seen within " << bound << " cycles of the exec";
  EXPECT_EQ(NameAndCode(listed[execRow]), before) << "the stamp could tell: the row tests nothing";
  expectForms(records, true, "after the cycles that compare every process's file");

  if (!skipped.empty()) GTEST_SKIP() << "rows skipped:" << skipped;
}

// Whether this process holds the task iterator's link: then the module reads
// every process's file with its times.
bool ReadsTheTaskIterator() {
  DIR* descriptors = opendir("/proc/self/fdinfo");
  if (descriptors == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(descriptors)) {
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    std::string line;
    while (std::getline(info, line)) found = found || line == "target_name:\ttask";
  }
  closedir(descriptors);
  return found;
}

// A host that reads /proc, as every host without the right to load the task
// iterator: the file of each process is read in its turn, and the exec the
// stamp misses is seen within the stated number of cycles. The host and the
// process are nobody's where the test is root.
TEST_F(LinuxShownPathTest, ReadingProcAnExecTheStampMissesIsSeenWithinTheBound) {
  ASSERT_TRUE(MakeCopies());
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(report[0]);
    alarm(100);
    std::string outcome;
    auto fail = [&](const std::string& why) {
      (void)!write(report[1], why.data(), why.size());
      _exit(1);
    };
    if (!BecomeNobody()) fail("cannot become nobody");
    int trigger[2];
    if (pipe(trigger) != 0) fail("pipe");
    const pid_t execs = fork();
    if (execs == 0) {
      if (personality(ADDR_NO_RANDOMIZE) == -1 || dup2(trigger[0], 0) != 0) _exit(126);
      execl(first_.c_str(), first_.c_str(), "--exec-after-line", second_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(trigger[0]);
    auto runs = [&](const std::string& program) {
      char link[4096];
      const std::string path = "/proc/" + std::to_string(execs) + "/exe";
      const ssize_t length = readlink(path.c_str(), link, sizeof link);
      return length > 0 && std::string(link, static_cast<size_t>(length)) == program;
    };
    for (int waited = 0; waited < 5000 && !runs(first_); waited += 10) SleepMilliseconds(10);
    BusyCore core;
    if (module.Init() != 1 || module.Start() != 1) fail("the module did not start");
    if (ReadsTheTaskIterator()) fail("the module reads the task iterator: the test tests nothing");
    CycleWatch cycles(module, static_cast<uint32_t>(getpid()));
    auto pathOf = [&](const std::vector<ProcessUsageRecord>& records) {
      const ProcessUsageRecord* record = FindRecord(records, static_cast<uint32_t>(execs));
      return record != nullptr ? Utf8(record->imagePath) : std::string("(not listed)");
    };
    std::string seen;
    for (int cycle = 0; cycle < 4 && seen != first_; ++cycle) seen = pathOf(cycles.Next());
    if (seen != first_) fail("first listed as " + seen);
    const std::string before = NameAndCode(execs);
    if (write(trigger[1], "\n", 1) != 1) fail("trigger");
    const int bound = static_cast<int>(2 * ProcessTablePass::kImageFileCycles - 1);
    int cycle = 0;
    for (; cycle <= bound && seen != second_; ++cycle) seen = pathOf(cycles.Next());
    if (seen != second_) {
      outcome = "not seen within " + std::to_string(bound) + " cycles of the exec: " + seen;
    } else if (NameAndCode(execs) != before) {
      outcome = "the stamp could tell: the test tests nothing";
    }
    module.Stop();
    module.Uninit();
    kill(execs, SIGKILL);
    waitpid(execs, nullptr, 0);
    if (!outcome.empty()) fail(outcome);
    _exit(0);
  }
  close(report[1]);
  std::string why;
  char buffer[256];
  for (ssize_t length; (length = read(report[0], buffer, sizeof buffer)) > 0;) {
    why.append(buffer, static_cast<size_t>(length));
  }
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << why;
}

}  // namespace
}  // namespace tavrel::host
