// tavrel-top as a Windows service: the service control manager's API.
#include <windows.h>

#include <string>
#include <vector>

#include "messages_win.h"
#include "tools/tavrel-top/net.h"
#include "tools/tavrel-top/service.h"
#include "tools/tavrel-top/terminal.h"
#include "tools/tavrel-top/text_win.h"

namespace tavrel::top {
namespace {

constexpr wchar_t kServiceName[] = L"tavrel-top";
// The event source's key: the program's message table gives its entries
// their text.
constexpr wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tavrel-top";

// A service manager's handle, closed when destroyed.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

std::string Failure(const char* what) {
  return std::string(what) + ": " + SystemMessage(GetLastError());
}

// One argument as CommandLineToArgvW reads it back: quoted when it holds a
// space, a tab or a quote, a quote escaped, and the backslashes before a
// quote (or the closing one) doubled.
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// The state the service's threads share: the service manager's handle and
// what was last reported to it, under `lock` (the service's thread and the
// control handler's both report).
struct Running {
  const ServiceWork* work = nullptr;
  int status = 0;
  std::string error;
  SERVICE_STATUS_HANDLE handle = nullptr;
  CRITICAL_SECTION lock;
  SERVICE_STATUS reported = {};
} running;

// Reports a state, in the order a service goes through them: a stop asked
// for while the service ends of itself, or a second one, reports nothing
// after the stop began, and nothing follows SERVICE_STOPPED. A pending
// state's check point grows with each report of it, and is 0 otherwise.
void Report(DWORD state, DWORD waitHint = 0) {
  EnterCriticalSection(&running.lock);
  SERVICE_STATUS& status = running.reported;
  const DWORD was = status.dwCurrentState;
  const bool late =
      was == SERVICE_STOPPED || (was == SERVICE_STOP_PENDING && state != SERVICE_STOPPED);
  if (!late) {
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCheckPoint = !pending ? 0 : was == state ? status.dwCheckPoint + 1 : 1;
    status.dwCurrentState = state;
    // Stopped or shut down once running only: before, the listener and the
    // module are not there to stop.
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWaitHint = waitHint;
    if (state == SERVICE_STOPPED && running.status != 0) {
      status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.dwServiceSpecificExitCode = static_cast<DWORD>(running.status);
    }
    SetServiceStatus(running.handle, &status);
  }
  LeaveCriticalSection(&running.lock);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The server stops within its stop check, then Stop and Uninit.
      Report(SERVICE_STOP_PENDING, 5000);
      RequestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The reason the service could not serve, in the Application event log,
// where an operator looks for it.
void Log(const std::string& error) {
  HANDLE source = RegisterEventSourceW(nullptr, kServiceName);
  if (source == nullptr) return;
  const std::wstring text = Widen("tavrel-top: " + error);
  const wchar_t* strings[] = {text.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, TAVREL_TOP_SERVICE_FAILED, nullptr, 1, 0, strings,
               nullptr);
  DeregisterEventSource(source);
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  running.handle = RegisterServiceCtrlHandlerExW(kServiceName, Control, nullptr);
  if (running.handle == nullptr) return;
  Report(SERVICE_START_PENDING, 10000);
  running.status = (*running.work)([] { Report(SERVICE_RUNNING); }, &running.error);
  if (!running.error.empty()) Log(running.error);
  Report(SERVICE_STOPPED);
}

// Makes the service's name an event source of the Application log whose
// entries take their text from this program's message table.
void NameEventSource(const std::wstring& program) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                 reinterpret_cast<const BYTE*>(program.c_str()),
                 static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
  RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                 sizeof types);
  RegCloseKey(key);
}

}  // namespace

int InstallService(const Options& options, std::string* error) {
  std::vector<wchar_t> program(32768);
  const DWORD length =
      GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
  if (length == 0 || length == program.size()) {
    *error = Failure("cannot find this program's path");
    return 1;
  }
  // The service starts in the system folder: a module given relative to
  // here is named in full.
  Options served = options;
  if (!served.module.empty()) {
    std::vector<wchar_t> full(32768);
    const std::wstring given = Widen(served.module);
    if (GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(),
                         nullptr) != 0) {
      served.module = Narrow(full.data());
    }
  }
  std::wstring command = Quoted(std::wstring(program.data(), length)) + L" --service";
  for (const std::string& argument : ServeArguments(served)) {
    command += L" " + Quoted(Widen(argument));
  }

  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    *error = Failure("cannot open the service manager (run as an administrator)");
    return 1;
  }
  const ServiceHandle service(CreateServiceW(
      manager.get(), kServiceName, L"tavrel-top", SERVICE_CHANGE_CONFIG | SERVICE_START,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    *error = Failure("cannot create the service tavrel-top");
    return 1;
  }
  wchar_t description[] = L"How busy this machine is, for a metrics scraper (Prometheus): "
                          L"tavrel-top --listen.";
  SERVICE_DESCRIPTIONW text = {description};
  ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
  // Without it, as without the description, the service still serves.
  NameEventSource(std::wstring(program.data(), length));
  if (!StartServiceW(service.get(), 0, nullptr)) {
    *error = Failure("installed the service tavrel-top, but cannot start it");
    return 1;
  }
  WriteOutput("tavrel-top: installed and started the service tavrel-top: " + Narrow(command) +
              "\n");
  return 0;
}

int UninstallService(std::string* error) {
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    *error = Failure("cannot open the service manager (run as an administrator)");
    return 1;
  }
  const ServiceHandle service(
      OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    *error = Failure("cannot open the service tavrel-top");
    return 1;
  }
  SERVICE_STATUS status = {};
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    // Until it has stopped, for at most 10 s.
    for (int tries = 0; tries < 100 && status.dwCurrentState != SERVICE_STOPPED; ++tries) {
      Sleep(100);
      if (!QueryServiceStatus(service.get(), &status)) break;
    }
  }
  if (!DeleteService(service.get())) {
    *error = Failure("cannot remove the service tavrel-top");
    return 1;
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);  // gone already, or never made: alike
  WriteOutput("tavrel-top: stopped and removed the service tavrel-top\n");
  return 0;
}

int RunAsService(const ServiceWork& work, std::string* error) {
  running.work = &work;
  InitializeCriticalSection(&running.lock);  // lives until the process ends
  wchar_t name[] = L"tavrel-top";
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    *error = GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                 ? "--service is what the service manager runs; to serve from here, leave it out"
                 : Failure("cannot reach the service manager");
    return 2;
  }
  // The service's own reason went to the event log.
  return running.status;
}

}  // namespace tavrel::top
