// The Windows host: loads tavrel.dll from beside the test program.
#include <windows.h>

#include "tests/e2e/host.h"

namespace tavrel::host {
namespace {

// The pointer must lead to a LONG that outlives the thread. The volatile read makes each pass load
// the flag afresh, so the loop sees it change.
DWORD WINAPI Spin(void* stop) {
  while (!*static_cast<volatile LONG*>(stop)) {
  }
  return 0;
}

}  // namespace

// From beside the test program, where the build puts the DLL.
bool LoadModule(Module* module, std::string* error) {
  return top::LoadModule(top::DefaultModulePath(), module, error);
}

void UnloadModule() { top::UnloadModule(); }

int MemoryLoadPercent() {
  MEMORYSTATUSEX memory = {};
  memory.dwLength = sizeof memory;
  // -1 stands for no reading, and the zero test keeps the division below from failing.
  if (!GlobalMemoryStatusEx(&memory) || memory.ullTotalPhys == 0) return -1;
  // Multiplying before dividing keeps the percent, rounded down: 16000 in all with 6000 available
  // gives 1000000 / 16000 = 62.
  return static_cast<int>((memory.ullTotalPhys - memory.ullAvailPhys) * 100 / memory.ullTotalPhys);
}

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

namespace {
uint64_t ToUint64(const FILETIME& time) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // The result counts units of 100 ns.
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}
}  // namespace

// The sums over the processors' performance records; kernel time includes
// idle time.
ProcessorsTime AllProcessorsTime() {
  FILETIME idle, kernel, user;
  ProcessorsTime times;
  if (!GetSystemTimes(&idle, &kernel, &user)) return times;
  times.total = ToUint64(kernel) + ToUint64(user);
  times.idle = ToUint64(idle);
  return times;
}

uint64_t ProcessTime(unsigned long processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  // A process that cannot be opened or read gives 0, the same as one that has used no time yet.
  if (process == nullptr) return 0;
  FILETIME creation, exit, kernel, user;
  const BOOL read = GetProcessTimes(process, &creation, &exit, &kernel, &user);
  CloseHandle(process);
  return read ? ToUint64(kernel) + ToUint64(user) : 0;
}

// Every processor of the machine: GetSystemInfo tells a 32-bit process at
// most 32, and only those of its processor group.
int ProcessorCount() { return static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

namespace {
// Kept on the heap behind thread_, so that the flag stays at one address while Spin polls it.
struct Spinner {
  volatile LONG stop = 0;
  HANDLE thread = nullptr;
};
}  // namespace

BusyCore::BusyCore() {
  auto* spinner = new Spinner;
  spinner->thread = CreateThread(nullptr, 0, Spin, const_cast<LONG*>(&spinner->stop), 0, nullptr);
  thread_ = spinner;
}

BusyCore::~BusyCore() {
  auto* spinner = static_cast<Spinner*>(thread_);
  // The order matters: raise the flag, wait for the thread to end, and only then delete the
  // Spinner, whose flag Spin reads until its last pass.
  InterlockedExchange(&spinner->stop, 1);
  if (spinner->thread != nullptr) {
    WaitForSingleObject(spinner->thread, INFINITE);
    CloseHandle(spinner->thread);
  }
  delete spinner;
}

void SleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

bool SystemReportsOtherProcessesTimes() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version, so this is false under Wine and true elsewhere.
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

std::u16string ExecutablePath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::u16string(path, path + length);
}

bool SamePath(const TavrelChar16* recordPath, const std::u16string& path) {
  const std::wstring wide(path.begin(), path.end());
  return _wcsicmp(recordPath, wide.c_str()) == 0;
}

ChildProcess::ChildProcess(const char* mode) {
  const std::u16string self = ExecutablePath();
  const std::string modeText = mode;
  // The quotes keep a program path with spaces as one argument, so the child sees the mode as
  // argv[1].
  std::wstring commandLine = L"\"" + std::wstring(self.begin(), self.end()) + L"\" " +
                             std::wstring(modeText.begin(), modeText.end());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &child)) {
    return;
  }
  CloseHandle(child.hThread);
  id_ = child.dwProcessId;
  // While this handle stays open the system does not give the child's id to another process.
  handle_ = child.hProcess;
}

ChildProcess::~ChildProcess() { End(); }

void ChildProcess::End() {
  // Makes a second call harmless, as when the destructor follows an explicit End.
  if (handle_ == nullptr) return;
  TerminateProcess(handle_, 0);
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
  handle_ = nullptr;
}

bool RunAsChild(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::string(argv[1]) == "--sleep") {
    Sleep(INFINITE);
    return true;
  }
  if (std::string(argv[1]) != "--spin") return false;
  // Spins until the process is terminated. The volatile counter gives each pass an effect that the
  // compiler must keep.
  for (volatile unsigned long spins = 0;; spins = spins + 1) {
  }
}

}  // namespace tavrel::host
