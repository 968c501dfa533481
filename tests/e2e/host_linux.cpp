// The Linux host: loads libtavrel.so by path with dlopen.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/host.h"

namespace tavrel::host {
namespace {

struct Spinner {
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace

bool LoadModule(Module* module, std::string* error) {
  return top::LoadModule(TAVREL_MODULE_PATH, module, error);
}

void UnloadModule() { top::UnloadModule(); }

// Computed from /proc/meminfo here, independently of the module's parser.
int MemoryLoadPercent() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  unsigned long long total = 0, available = 0;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string name;
    unsigned long long kib = 0;
    fields >> name >> kib;
    if (name == "MemTotal:") total = kib;
    if (name == "MemAvailable:") available = kib;
  }
  return total == 0 ? -1 : static_cast<int>((total - available) * 100 / total);
}

unsigned long CurrentProcessId() { return static_cast<unsigned long>(getpid()); }

namespace {
uint64_t TicksTo100ns(unsigned long long ticks) {
  return static_cast<uint64_t>(ticks) * 10000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}
}  // namespace

// The fields of /proc/stat's processor lines ("cpu0 ...") that the module's
// processor times are made of: idle and iowait are idle, user, nice, system,
// irq and softirq the rest. Not the summary line: the kernel rounds each
// line to whole ticks, so the summary is not the sum of the lines the
// module adds up.
ProcessorsTime AllProcessorsTime() {
  std::ifstream stat("/proc/stat");
  std::string line;
  unsigned long long totalTicks = 0, idleTicks = 0;
  while (std::getline(stat, line) && line.compare(0, 3, "cpu") == 0) {
    if (line.size() < 4 || line[3] < '0' || line[3] > '9') continue;  // the summary
    std::istringstream fields(line);
    std::string cpu;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    totalTicks += user + nice + system + idle + iowait + irq + softirq;
    idleTicks += idle + iowait;
  }
  ProcessorsTime times;
  times.total = TicksTo100ns(totalTicks);
  times.idle = TicksTo100ns(idleTicks);
  return times;
}

namespace {

// Fields `first` to `first` + `count` - 1 of one reading of the file; false
// when they cannot be read.
bool ProcessStatFields(unsigned long processId, int first, int count, unsigned long long* values) {
  std::ifstream file("/proc/" + std::to_string(processId) + "/stat");
  std::string text;
  std::getline(file, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string skipped;
  for (int i = 3; i < first; ++i) {
    if (!(fields >> skipped)) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (!(fields >> values[i])) return false;
  }
  return true;
}

}  // namespace

unsigned long long ProcessStatField(unsigned long processId, int field) {
  unsigned long long value = 0;
  return ProcessStatFields(processId, field, 1, &value) ? value : 0;
}

// utime and stime, the 14th and 15th fields, of one reading.
uint64_t ProcessTime(unsigned long processId) {
  unsigned long long times[2] = {0, 0};
  if (!ProcessStatFields(processId, 14, 2, times)) return 0;
  return TicksTo100ns(times[0] + times[1]);
}

int ProcessorCount() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

BusyCore::BusyCore() {
  auto* spinner = new Spinner;
  spinner->thread = std::thread([spinner] {
    while (!spinner->stop.load(std::memory_order_relaxed)) {
    }
  });
  thread_ = spinner;
}

BusyCore::~BusyCore() {
  auto* spinner = static_cast<Spinner*>(thread_);
  spinner->stop = true;
  spinner->thread.join();
  delete spinner;
}

void SleepMilliseconds(int milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

bool SystemReportsOtherProcessesTimes() { return true; }

std::u16string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0) return std::u16string();
  // Test builds live under ASCII paths; no decoding needed.
  return std::u16string(path, path + length);
}

bool SamePath(const TavrelChar16* recordPath, const std::u16string& path) {
  return std::u16string(recordPath) == path;
}

ChildProcess::ChildProcess(const char* mode) {
  const pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", "/proc/self/exe", mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0) id_ = static_cast<uint32_t>(child);
}

ChildProcess::~ChildProcess() { End(); }

void ChildProcess::End() {
  if (id_ == 0) return;
  kill(static_cast<pid_t>(id_), SIGKILL);
  waitpid(static_cast<pid_t>(id_), nullptr, 0);
  id_ = 0;
}

bool RunAsChild(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rename") == 0) {
    prctl(PR_SET_NAME, argv[2]);
    for (;;) pause();
  }
  // "--exec-after-line PROGRAM [ARGUMENT...]": PROGRAM started with the
  // arguments ("--sleep" without any) once a line comes on standard input.
  if (argc >= 3 && std::strcmp(argv[1], "--exec-after-line") == 0) {
    char line[8];
    if (read(0, line, sizeof line) > 0) {
      if (argc == 3) execl(argv[2], argv[2], "--sleep", static_cast<char*>(nullptr));
      execv(argv[2], argv + 2);
    }
    _exit(127);
  }
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--sleep") == 0) {
    for (;;) pause();
  }
  if (std::strcmp(argv[1], "--spin") != 0) return false;
  for (volatile unsigned long spins = 0;; spins = spins + 1) {
  }
}

}  // namespace tavrel::host
