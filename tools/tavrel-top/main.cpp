// tavrel-top: a host of the module that shows how busy the machine is, like
// top. It loads the module at run time by path, as any host would. Portable.
#include <memory>
#include <new>
#include <string>

#include "tools/tavrel-top/module.h"
#include "tools/tavrel-top/options.h"
#include "tools/tavrel-top/serve.h"
#include "tools/tavrel-top/terminal.h"
#include "tools/tavrel-top/top.h"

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

  const std::string path = options.module.empty() ? DefaultModulePath() : options.module;
  ModuleApi module;
  if (!LoadModule(path, &module, &error)) {
    WriteErrorLine("tavrel-top: " + error);
    return 2;
  }
  if (module.fnTavrel() != 42) {
    UnloadModule();
    WriteErrorLine("tavrel-top: " + path + " is not the module: fnTavrel does not answer 42");
    return 2;
  }

  if (options.listen) {
    const int status = RunServe(options, module, ProcessorCount(), &error);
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
