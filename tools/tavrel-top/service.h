// tavrel-top as a Windows service, named tavrel-top: installed to start with
// Windows and serve as tavrel-top --listen does, run under the service
// manager, and removed. One implementation per platform (service_win.cpp;
// service_linux.cpp refuses each, pointing to the .deb's systemd unit).
#pragma once

#include <functional>
#include <string>

#include "tools/tavrel-top/options.h"

namespace tavrel::top {

// Creates the service, to run this program with --service and
// ServeArguments(options), started with Windows as LocalSystem, and starts
// it. 0, or 1 with a one-line reason in *error (2 where there is no service
// manager).
int InstallService(const Options& options, std::string* error);

// Stops the service, waiting for it to end, and removes it. 0, or 1 with a
// one-line reason in *error.
int UninstallService(std::string* error);

// What a service runs: loads the module and serves as RunServe does, calling
// serving once it listens; its status, and a reason in *error.
using ServiceWork = std::function<int(const std::function<void()>& serving, std::string* error)>;

// Runs `work` for the service manager, on the service's thread: running once
// it listens, asked to stop at the service's stop or the machine's shutdown
// (it ends with Stop and Uninit), its status the service's own exit code and
// its reason written to the Application event log. The status; 2 with a
// reason in *error when not started by the service manager.
int RunAsService(const ServiceWork& work, std::string* error);

}  // namespace tavrel::top
