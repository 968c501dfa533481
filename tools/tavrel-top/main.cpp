// tavrel-top: a host of the module that shows how busy the machine is, like
// top. It loads the module at run time by path, as any host would. Portable.
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "tools/tavrel-top/module.h"
#include "tools/tavrel-top/options.h"
#include "tools/tavrel-top/serve.h"
#include "tools/tavrel-top/service.h"
#include "tools/tavrel-top/terminal.h"
#include "tools/tavrel-top/top.h"

namespace {

// Loads the module options name, or the one beside the program, and checks
// that it is the module. False, with the reason in *error, when it is not.
bool Load(const tavrel::top::Options& options, tavrel::top::ModuleApi* module,
          std::string* error) {
  using namespace tavrel::top;
  const std::string path = options.module.empty() ? DefaultModulePath() : options.module;
  if (!LoadModule(path, module, error)) return false;
  if (module->fnTavrel() != 42) {
    UnloadModule();
    *error = path + " is not the module: fnTavrel does not answer 42";
    return false;
  }
  return true;
}

// Serves as --listen does; a want of memory (std::bad_alloc: tavrel-top is
// built with the C++ run-time's exceptions) ends it with status 1, once the
// module has been stopped on the way out.
int Serve(const tavrel::top::Options& options, const tavrel::top::ModuleApi& module,
          std::string* error, const std::function<void()>& serving = {}) {
  using namespace tavrel::top;
  try {
    return RunServe(options, module, ProcessorCount(), error, serving);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel::top;
  Options options;
  std::string error;
  if (!ParseOptions(CommandLineArguments(argc, argv), &options, &error)) {
    WriteErrorLine("tavrel-top: " + error + " (see --help)");
    return 2;
  }
  if (options.help) {
    WriteOutput(kUsage);
    return 0;
  }
  if (options.version) {
    WriteOutput(kVersionLine);
    return 0;
  }

  if (options.service == Options::Service::kInstall ||
      options.service == Options::Service::kUninstall) {
    const int status = options.service == Options::Service::kInstall
                           ? InstallService(options, &error)
                           : UninstallService(&error);
    if (status != 0) WriteErrorLine("tavrel-top: " + error);
    return status;
  }

  if (options.service == Options::Service::kRun) {
    // The module is loaded on the service's own thread, so that the service
    // manager hears of a module that cannot be loaded.
    const int status = RunAsService(
        [&options](const std::function<void()>& serving, std::string* reason) {
          ModuleApi module;
          if (!Load(options, &module, reason)) return 2;
          const int served = Serve(options, module, reason, serving);
          UnloadModule();
          return served;
        },
        &error);
    if (!error.empty()) WriteErrorLine("tavrel-top: " + error);
    return status;
  }

  ModuleApi module;
  if (!Load(options, &module, &error)) {
    WriteErrorLine("tavrel-top: " + error);
    return 2;
  }

  if (options.listen) {
    const int status = Serve(options, module, &error);
    UnloadModule();
    if (!error.empty()) WriteErrorLine("tavrel-top: " + error);
    return status;
  }

  const OutputMode mode = options.json       ? OutputMode::kJson
                          : StdoutIsTerminal() ? OutputMode::kScreen
                                               : OutputMode::kPlain;
  int status = 0;
  // tavrel-top is built with the C++ run-time's exceptions, and its
  // containers report a want of memory by std::bad_alloc. Caught here, once
  // the module has been stopped and the terminal restored on the way out.
  try {
    const std::unique_ptr<Terminal> terminal = OpenTerminal(mode == OutputMode::kScreen);
    status = RunTop(options, mode, module, ProcessorCount(), *terminal, &error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    status = 1;
  }  // the terminal is restored here, before the module goes and the error shows
  UnloadModule();
  if (!error.empty()) WriteErrorLine("tavrel-top: " + error);
  return status;
}
