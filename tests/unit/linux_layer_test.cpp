// The Linux layer's process calls on real processes: what a handle is tied
// to, and the names it reports.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "entrypoints/entry_points.h"
#include "tests/double/kernel_instruments.h"
#include "win32/process_image.h"

// The layer's reads of /proc/<pid>/exe go through here (the test is linked
// with --wrap=readlinkat): the next `exeLinkFailures` of them fail with
// ENOMEM, a passing want of kernel memory; while `exeLinkText` is set, they
// give that text, as the kernel would name a file of its own.
std::atomic<int> exeLinkFailures{0};
std::atomic<const char*> exeLinkText{nullptr};
extern "C" ssize_t __real_readlinkat(int directory, const char* path, char* buffer, size_t size);
extern "C" ssize_t __wrap_readlinkat(int directory, const char* path, char* buffer, size_t size) {
  if (std::strcmp(path, "exe") == 0 && exeLinkFailures.load() > 0) {
    exeLinkFailures.fetch_sub(1);
    errno = ENOMEM;
    return -1;
  }
  const char* text = exeLinkText.load();
  if (std::strcmp(path, "exe") == 0 && text != nullptr) {
    const size_t length = std::min(std::strlen(text), size);
    std::memcpy(buffer, text, length);
    return static_cast<ssize_t>(length);
  }
  return __real_readlinkat(directory, path, buffer, size);
}

// And so do its system calls by number (--wrap=syscall): where
// `openat2Refusal` is ENOSYS every openat2 fails so, as on a kernel without
// openat2; where it is EINVAL, every openat2 asking for RESOLVE_CACHED, as
// on one with openat2 but without that flag (docs/linux-kernels.md says
// which kernels). `openat2Refused` counts them.
std::atomic<int> openat2Refusal{0};
std::atomic<int> openat2Refused{0};
extern "C" long __real_syscall(long number, ...);
extern "C" long __wrap_syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long arguments[6];
  for (long& argument : arguments) argument = va_arg(list, long);
  va_end(list);
  const int refusal = openat2Refusal.load();
  if (number == SYS_openat2 && refusal != 0) {
    const auto* how = reinterpret_cast<const open_how*>(arguments[2]);
    if (refusal == ENOSYS || (how->resolve & RESOLVE_CACHED) != 0) {
      openat2Refused.fetch_add(1);
      errno = refusal;
      return -1;
    }
  }
  return __real_syscall(number, arguments[0], arguments[1], arguments[2], arguments[3],
                        arguments[4], arguments[5]);
}

// And statx (--wrap=statx): it fails with ENOSYS while `statxMissing` is
// set, as on a kernel without statx, and gives no mount id while
// `mountIdMissing` is, as on one whose statx lacks STATX_MNT_ID;
// `exeStatx` counts those of an executable link, with which each check of a
// path begins.
std::atomic<bool> statxMissing{false};
std::atomic<bool> mountIdMissing{false};
std::atomic<int> exeStatx{0};
extern "C" int __real_statx(int directory, const char* path, int flags, unsigned int mask,
                            struct statx* status);
extern "C" int __wrap_statx(int directory, const char* path, int flags, unsigned int mask,
                            struct statx* status) {
  if (std::strcmp(path, "exe") == 0) exeStatx.fetch_add(1);
  if (statxMissing.load()) {
    errno = ENOSYS;
    return -1;
  }
  const int result = __real_statx(directory, path, flags, mask, status);
  if (result == 0 && mountIdMissing.load()) status->stx_mask &= ~0x00001000U;  // STATX_MNT_ID
  return result;
}

namespace tavrel::platform {
namespace {

std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// kernel32's QueryFullProcessImageNameW, bound by name as the module binds it.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
  const auto entry = EntryPointAs<EntryPoints::QueryFullProcessImageNameWFunction>(
      GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "QueryFullProcessImageNameW"));
  return entry(process, flags, name, size);
}

std::string SelfPath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

// A child that waits until it is killed, started from `program`.
pid_t StartSleeper(const char* program) {
  const pid_t child = fork();
  if (child == 0) {
    execl(program, program, "--sleep", static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

void EndChild(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Everything written to `from` until its other end closes (a checking
// child's report); `from` is closed.
std::string ReadAllOf(int from) {
  std::string text;
  char buffer[512];
  for (ssize_t length; (length = read(from, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(length));
  }
  close(from);
  return text;
}

// The name QueryFullProcessImageNameW gives for a process, or "(failed)".
std::u16string ImageName(pid_t process) {
  HANDLE handle =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process));
  if (handle == nullptr) return u"(not opened)";
  WCHAR name[PATH_MAX];
  DWORD size = PATH_MAX;
  const BOOL found = QueryFullProcessImageNameW(handle, 0, name, &size);
  CloseHandle(handle);
  return found ? std::u16string(name) : u"(failed)";
}

TEST(LinuxLayer, HandleIsTiedToTheProcessNotToItsNumber) {
  const pid_t child = StartSleeper(SelfPath().c_str());
  ASSERT_GT(child, 0);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr);
  FILETIME creation, exit, kernel, user;
  EXPECT_TRUE(GetProcessTimes(process, &creation, &exit, &kernel, &user));
  EndChild(child);
  // Gone, whatever process the number goes to next.
  EXPECT_FALSE(GetProcessTimes(process, &creation, &exit, &kernel, &user));
  EXPECT_TRUE(CloseHandle(process));
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);  // no such process
  EXPECT_EQ(GetKernelStats().Live(ObjectKind::Process), 0);
}

TEST(LinuxLayer, OpenWithoutAFreeDescriptorSaysSoRatherThanThatTheProcessEnded) {
  const DWORD self = static_cast<DWORD>(getpid());
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit limit = saved;
  limit.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> held;
  for (int descriptor; (descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    held.push_back(descriptor);
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, self);
  const DWORD error = GetLastError();
  for (int descriptor : held) close(descriptor);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(process, nullptr);
  EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(GetKernelStats().Live(ObjectKind::Process), 0);
}

TEST(LinuxLayer, ARequestWithOneRightNotGrantedIsRefusedWhole) {
  const DWORD self = static_cast<DWORD>(getpid());
  constexpr DWORD kTerminate = 0x0001;  // PROCESS_TERMINATE, which this layer never grants
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, self);
  EXPECT_NE(limited, nullptr);
  CloseHandle(limited);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | kTerminate, FALSE, self), nullptr);
  EXPECT_EQ(GetKernelStats().Live(ObjectKind::Process), 0);
}

TEST(LinuxLayer, ModuleFileNameIsTheExecutableCutToTheBuffer) {
  const std::u16string self = Ascii(SelfPath());
  HANDLE process =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(getpid()));
  ASSERT_NE(process, nullptr);
  WCHAR name[PATH_MAX];
  EXPECT_EQ(GetModuleFileNameExW(process, nullptr, name, PATH_MAX), self.size());
  EXPECT_EQ(std::u16string(name), self);
  // Cut to the buffer, terminator included.
  EXPECT_EQ(GetModuleFileNameExW(process, nullptr, name, 5), 4u);
  EXPECT_EQ(std::u16string(name), self.substr(0, 4));
  CloseHandle(process);

  // Without the right to read the process, there is no module file name.
  process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetModuleFileNameExW(process, nullptr, name, PATH_MAX), 0u);
  CloseHandle(process);
}

// A copy of this program made at `copy` and started, then deleted where
// `deleted`: in the child, `setup` first where one is given (false: it
// failed, errno set) and `run` started in place of the copy where given.
// -1 where it did not start.
pid_t StartCopy(const std::string& copy, bool deleted, const std::function<bool()>& setup = {},
                const std::string& run = {}) {
  {
    std::ifstream source(SelfPath(), std::ios::binary);
    std::ofstream target(copy, std::ios::binary);
    target << source.rdbuf();
  }
  if (chmod(copy.c_str(), 0700) != 0) return -1;
  const std::string program = run.empty() ? copy : run;
  int made[2];
  if (pipe2(made, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    if (!setup || setup()) {
      execl(program.c_str(), program.c_str(), "--sleep", static_cast<char*>(nullptr));
    }
    (void)!write(made[1], "!", 1);
    _exit(127);
  }
  close(made[1]);
  char failed;
  const bool running = read(made[0], &failed, 1) == 0;  // closed at the exec
  close(made[0]);
  if (!running) {
    EndChild(child);
    return -1;
  }
  const std::string link = "/proc/" + std::to_string(child) + "/exe";
  char target[PATH_MAX] = {};
  for (int waited = 0; waited < 2000; waited += 5) {
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == program) break;
    usleep(5000);
  }
  if (deleted) unlink(copy.c_str());
  return child;
}

TEST(LinuxLayer, ImageNameOfADeletedExecutableSaysSo) {
  // A copy of this program, started and then deleted.
  const std::string copy = "/tmp/tavrel-layer-test-" + std::to_string(getpid());
  const pid_t child = StartCopy(copy, true);
  ASSERT_GT(child, 0);

  HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr);
  WCHAR name[PATH_MAX];
  DWORD size = PATH_MAX;
  EXPECT_TRUE(QueryFullProcessImageNameW(process, 0, name, &size));
  EXPECT_EQ(std::u16string(name), Ascii(copy + " (deleted)"));
  EXPECT_EQ(size, copy.size() + 10);
  // The whole name must fit; nothing is cut.
  size = 4;
  EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, name, &size));
  CloseHandle(process);
  EndChild(child);
}

// A want of memory says nothing of the process: the image name fails, to be
// asked again, rather than falling back to the bracketed command name, which
// the module would keep for good.
TEST(LinuxLayer, ImageNameFailsOnAPassingWantOfMemoryThenGivesThePath) {
  HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(getpid()));
  ASSERT_NE(process, nullptr);
  WCHAR name[PATH_MAX];
  DWORD size = PATH_MAX;
  exeLinkFailures = 1;
  EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, name, &size));
  EXPECT_EQ(exeLinkFailures.load(), 0);
  size = PATH_MAX;
  EXPECT_TRUE(QueryFullProcessImageNameW(process, 0, name, &size));
  EXPECT_EQ(std::u16string(name), Ascii(SelfPath()));
  CloseHandle(process);
}

// Where the kernel cannot look a path up only as far as it has it at hand
// (no RESOLVE_CACHED), or has no openat2 at all, the path is looked up in
// full, and still no link on the way is followed; without the mount's id
// (no STATX_MNT_ID) no mount tells of a deleted file. Each route in a child
// of its own, which learns it from the refusals: what must be shown is, and
// what must not be is not.
TEST(LinuxLayer, EveryRouteOfTheLookupShowsAPathOnlyWhereItIsTheFile) {
  char made[] = "/tmp/tavrel-layer-routes-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string base = made;
  ASSERT_EQ(chmod(made, 0755), 0);
  std::vector<std::string> files;  // removed in reverse
  // Of a mount namespace of its own (root makes one alone).
  auto ownMounts = [] {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  };
  const std::string kept = base + "/kept", other = base + "/other";
  const std::string real = base + "/real", links = base + "/links";
  for (const std::string& directory : {real, links}) ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), (links + "/dir").c_str()), 0);
  files = {real, links, links + "/dir", kept, other, base + "/foreign", real + "/linked"};
  struct Row {
    const char* what;
    pid_t process;
    std::u16string shown;
    std::u16string shownWithoutMount = {};  // where not the same, without the mount's id
  };
  std::vector<Row> rows = {
      {"a copy", StartCopy(kept, false), Ascii(kept)},
      {"a copy deleted", StartCopy(base + "/gone", true), Ascii(base + "/gone (deleted)"),
       u"(gone)"},
  };
  std::string skipped;
  if (geteuid() == 0) {
    rows.push_back({"of another mount namespace, running the host's file by its name",
                    StartCopy(base + "/foreign", false, ownMounts), Ascii(base + "/foreign")});
    // Its name is the host's copy's; its file another.
    rows.push_back({"of another mount namespace, another program bound over the copy",
                    StartCopy(other, false,
                              [&] {
                                return ownMounts() &&
                                       mount(other.c_str(), kept.c_str(), nullptr, MS_BIND,
                                             nullptr) == 0;
                              },
                              kept),
                    u"(kept)"});
    // Its name runs through a directory that is a link in the host's view,
    // to the very directory the file lies in.
    rows.push_back({"of another mount namespace, its name a link's in the host's view",
                    StartCopy(real + "/linked", false,
                              [&] {
                                const std::string dir = links + "/dir";
                                return ownMounts() &&
                                       mount("tmpfs", links.c_str(), "tmpfs", 0, nullptr) == 0 &&
                                       mkdir(dir.c_str(), 0755) == 0 &&
                                       mount(real.c_str(), dir.c_str(), nullptr, MS_BIND,
                                             nullptr) == 0;
                              },
                              links + "/dir/linked"),
                    u"(linked)"});
  } else {
    skipped = "no mount namespace made (needs root): its rows untried";
  }
  for (const Row& row : rows) EXPECT_GT(row.process, 0) << row.what;

  // Each set of what a kernel offers, from all of it to no statx at all
  // (docs/linux-kernels.md gives the kernels of each row).
  const struct {
    const char* what;
    int refusal;
    bool noMountId;
    bool noStatx;
  } routes[] = {{"at hand", 0, false, false},
                {"in full", EINVAL, false, false},
                {"in full, without the mount's id", EINVAL, true, false},
                {"a name at a time, without the mount's id", ENOSYS, true, false},
                {"a name at a time, without statx", ENOSYS, true, true}};
  for (const auto& route : routes) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t checker = fork();
    if (checker == 0) {
      close(report[0]);
      openat2Refusal = route.refusal;
      statxMissing = route.noStatx;
      mountIdMissing = route.noMountId;
      std::string wrong;
      for (const Row& row : rows) {
        const std::u16string shown = ImageName(row.process);
        const bool other = route.noMountId && !row.shownWithoutMount.empty();
        if (shown != (other ? row.shownWithoutMount : row.shown)) {
          wrong += std::string(row.what) + ": " + std::string(shown.begin(), shown.end()) + "; ";
        }
      }
      if (route.refusal != 0 && openat2Refused.load() == 0) wrong += "openat2 never refused";
      (void)!write(report[1], wrong.data(), wrong.size());
      _exit(0);
    }
    close(report[1]);
    const std::string wrong = ReadAllOf(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(checker, &status, 0), checker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << route.what;
    EXPECT_EQ(wrong, "") << route.what;
  }
  for (const Row& row : rows) {
    if (row.process > 0) EndChild(row.process);
  }
  for (auto file = files.rbegin(); file != files.rend(); ++file) remove(file->c_str());
  rmdir(made);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A deleted executable is judged by the mount it lay on, as the mounts are
// when its path is looked up: a mount made since the last lookup is known,
// and only a mount of a whole file system shows the path. In a mount
// namespace of its own (root makes one alone), which the copies share.
TEST(LinuxLayer, ADeletedExecutableIsJudgedByItsMountAsTheMountsAreNow) {
  if (geteuid() != 0) GTEST_SKIP() << "no mount namespace made (needs root)";
  char made[] = "/tmp/tavrel-layer-mounts-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string base = made;
  const std::string fresh = base + "/fresh", bound = base + "/bound";
  ASSERT_EQ(mkdir(fresh.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t checker = fork();
  if (checker == 0) {
    close(report[0]);
    std::string wrong;
    auto expect = [&](const std::string& copy, const std::u16string& shown) {
      const pid_t child = StartCopy(copy, true);
      const std::u16string name = child > 0 ? ImageName(child) : u"(not started)";
      if (name != shown) wrong += copy + ": " + std::string(name.begin(), name.end()) + "; ";
      if (child > 0) EndChild(child);
    };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      wrong = "no mount namespace made";
    } else {
      expect(base + "/first", Ascii(base + "/first (deleted)"));
      // A file system mounted since: its own mount, whole.
      if (mount("tmpfs", fresh.c_str(), "tmpfs", 0, nullptr) != 0 ||
          mkdir((fresh + "/part").c_str(), 0755) != 0) {
        wrong += "no tmpfs mounted; ";
      }
      expect(fresh + "/second", Ascii(fresh + "/second (deleted)"));
      // One directory of it mounted again elsewhere: a file's name there
      // could be another's.
      if (mount((fresh + "/part").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        wrong += "no bind mount; ";
      }
      expect(bound + "/third", u"(third)");
    }
    (void)!write(report[1], wrong.data(), wrong.size());
    _exit(0);
  }
  close(report[1]);
  const std::string wrong = ReadAllOf(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(checker, &status, 0), checker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(wrong, "");
  rmdir(bound.c_str());
  rmdir(fresh.c_str());
  rmdir(made);
}

// The image path query asks for the module file name, and where it gives
// none for the image name, on another handle of the same process opened
// meanwhile: the second takes the first's verdict that no path is shown,
// while the first handle is open, rather than checking again.
TEST(LinuxLayer, NoPathFoundForTheModuleFileNameHoldsForTheImageNameWhileItsHandleIsOpen) {
  // Of a user namespace of its own: never shown by its path.
  const std::string copy = "/tmp/tavrel-layer-verdict-" + std::to_string(getpid());
  const pid_t child = StartCopy(copy, false, [] { return unshare(CLONE_NEWUSER) == 0; });
  unlink(copy.c_str());
  if (child <= 0) GTEST_SKIP() << "no user namespace made here";
  const std::u16string name = Ascii(copy.substr(copy.rfind('/') + 1, 15));
  const auto id = static_cast<DWORD>(child);
  HANDLE full = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
  ASSERT_NE(full, nullptr);
  WCHAR path[PATH_MAX];
  const int checks = exeStatx.load();
  EXPECT_EQ(GetModuleFileNameExW(full, nullptr, path, PATH_MAX), 0u);
  EXPECT_EQ(exeStatx.load(), checks + 1);
  EXPECT_EQ(ImageName(child), u"(" + name + u")");
  EXPECT_EQ(exeStatx.load(), checks + 1);
  CloseHandle(full);
  // Once that handle is closed, the next asks again.
  EXPECT_EQ(ImageName(child), u"(" + name + u")");
  EXPECT_EQ(exeStatx.load(), checks + 2);
  EndChild(child);
  EXPECT_EQ(GetKernelStats().Live(ObjectKind::Process), 0);
}

TEST(LinuxLayer, KernelThreadsAreNamedInBrackets) {
  // Process 2 is the kernel's thread starter where the kernel's threads are
  // visible at all (not in every container).
  std::ifstream comm("/proc/2/comm");
  std::string command;
  if (!std::getline(comm, command) || command != "kthreadd") {
    GTEST_SKIP() << "no kernel threads visible here";
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 2);
  ASSERT_NE(process, nullptr);
  WCHAR name[64];
  DWORD size = 64;
  EXPECT_TRUE(QueryFullProcessImageNameW(process, 0, name, &size));
  EXPECT_EQ(std::u16string(name), u"[kthreadd]");
  CloseHandle(process);
  // A kernel thread has no executable: no module file name either.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, 2), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A name of the executable that does not begin with '/' is no path, even
// where, read from the host's working directory, it names the very file.
TEST(LinuxLayer, AnExecutableNameNotFromTheRootIsNeverShownAsAPath) {
  const std::string self = SelfPath();
  std::string command;
  std::getline(std::ifstream("/proc/self/comm"), command);
  char was[PATH_MAX];
  ASSERT_NE(getcwd(was, sizeof was), nullptr);
  ASSERT_EQ(chdir("/"), 0);
  const std::string fromHere = self.substr(1);
  exeLinkText = fromHere.c_str();
  const std::u16string shown = ImageName(getpid());
  exeLinkText = nullptr;
  ASSERT_EQ(chdir(was), 0);
  EXPECT_EQ(shown, u"(" + Ascii(command) + u")");
  EXPECT_EQ(ImageName(getpid()), Ascii(self));
}

TEST(LinuxLayer, ProcessNamedAfterAKernelThreadIsNotNamedAsOne) {
  // Renamed, running: its path. Renamed, ended and not yet reaped (a zombie
  // has no executable): its name, in the form of a process, not a thread's.
  const pid_t running = fork();
  if (running == 0) {
    prctl(PR_SET_NAME, "kworker/0:1");
    for (;;) pause();
  }
  const pid_t ended = fork();
  if (ended == 0) {
    prctl(PR_SET_NAME, "kworker/0:1");
    _exit(0);
  }
  ASSERT_GT(running, 0);
  ASSERT_GT(ended, 0);
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
  std::string command;
  for (int waited = 0; waited < 2000 && command != "kworker/0:1"; waited += 5) {
    std::ifstream comm("/proc/" + std::to_string(running) + "/comm");
    std::getline(comm, command);
    if (command != "kworker/0:1") usleep(5000);
  }
  EXPECT_EQ(ImageName(running), Ascii(SelfPath()));
  EXPECT_EQ(ImageName(ended), u"(kworker/0:1)");
  EndChild(running);
  EndChild(ended);
}

TEST(LinuxLayer, ImageFileIsTheExecutablesDeviceAndInode) {
  const pid_t child = StartSleeper(SelfPath().c_str());
  ASSERT_GT(child, 0);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr);
  FILETIME creation, exit, kernel, user;
  ASSERT_TRUE(GetProcessTimes(process, &creation, &exit, &kernel, &user));
  struct stat self;
  ASSERT_EQ(stat(SelfPath().c_str(), &self), 0);
  // Until the child runs this program (fork, then exec).
  ImageFile file;
  for (int waited = 0; waited < 2000 && file.inode != self.st_ino; waited += 5) {
    usleep(5000);
    ASSERT_TRUE(GetProcessTimes(process, &creation, &exit, &kernel, &user));
    file = ProcessImageFile(process);
  }
  EXPECT_TRUE(file.known);
  EXPECT_EQ(file.device, uint64_t{major(self.st_dev)} << 32 | minor(self.st_dev));
  EXPECT_EQ(file.inode, self.st_ino);
  CloseHandle(process);
  EndChild(child);
  // A kernel thread has none, where kernel threads are visible at all.
  std::ifstream comm("/proc/2/comm");
  std::string command;
  if (std::getline(comm, command) && command == "kthreadd") {
    HANDLE thread = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 2);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(GetProcessTimes(thread, &creation, &exit, &kernel, &user));
    EXPECT_FALSE(ProcessImageFile(thread).known);
    CloseHandle(thread);
  }
}

// The expansion of `text`, sized by a first call as a Win32 caller does.
std::u16string Expanded(const char16_t* text) {
  const DWORD needed = ExpandEnvironmentStringsW(text, nullptr, 0);
  if (needed == 0) return u"(failed)";
  std::u16string expanded(needed, u'\0');
  if (ExpandEnvironmentStringsW(text, expanded.data(), needed) != needed) return u"(changed)";
  expanded.resize(needed - 1);
  return expanded;
}

// A value long enough to span many reads, with sequences of one to four
// bytes at every offset: its UTF-8 and the UTF-16 it stands for.
constexpr int kLongRepeats = 3001;
std::string LongValue() {
  std::string value;
  for (int i = 0; i < kLongRepeats; ++i) value += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  return value;
}
std::u16string LongValueUtf16() {
  std::u16string value;
  for (int i = 0; i < kLongRepeats; ++i) value += u"a\u00E9\u20AC\U0001F600";
  return value;
}

const char16_t kExpandedInChild[] = u"%TAVREL_LONG%";

TEST(LinuxLayer, EnvironmentIsTheOneTheProcessStartedWith) {
  // Not through getenv, which races with a host thread's setenv: what the
  // host sets later is not seen.
  ASSERT_EQ(setenv("TAVREL_SET_LATER", "later", 1), 0);
  EXPECT_EQ(Expanded(u"%TAVREL_SET_LATER%"), u"%TAVREL_SET_LATER%");
  unsetenv("TAVREL_SET_LATER");

  // A child started with a long value reads it whole, and sizes it exactly.
  const std::string self = SelfPath();
  const std::string entry = "TAVREL_LONG=" + LongValue();
  const pid_t child = fork();
  if (child == 0) {
    char* const arguments[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--expand"),
                               nullptr};
    char* const environment[] = {const_cast<char*>("TAVREL_FIRST=1"),
                                 const_cast<char*>(entry.c_str()), nullptr};
    execve(self.c_str(), arguments, environment);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The child of the test above.
int ExpandInChild() {
  const std::u16string expanded = Expanded(kExpandedInChild);
  if (expanded != LongValueUtf16()) {
    std::fprintf(stderr, "expanded to %zu units, not %zu\n", expanded.size(),
                 LongValueUtf16().size());
    return 1;
  }
  return Expanded(u"%TAVREL_FIRST%x%TAVREL_LONGER%") == u"1x%TAVREL_LONGER%" ? 0 : 2;
}

}  // namespace
}  // namespace tavrel::platform

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--sleep") {
    for (;;) pause();
  }
  if (argc == 2 && std::string(argv[1]) == "--expand") return tavrel::platform::ExpandInChild();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
