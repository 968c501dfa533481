// tavrel-top's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::top {

// Where --listen serves: a host name or address ("" for every address of
// the machine) and a port (0: one the system chooses).
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

// host:port as --listen takes it, an IPv6 address in brackets.
std::string AddressText(const std::string& host, const std::string& port);

struct Options {
  bool help = false;
  bool version = false;
  // One JSON object per sample on standard output, no terminal control.
  bool json = false;
  // Process rows shown; none: as many as fit the terminal (all of them when
  // the output is not a terminal).
  std::optional<uint32_t> top;
  // Samples shown before tavrel-top exits by itself; none: until stopped.
  std::optional<uint32_t> count;
  // Each process's CPU share of the whole machine (100: every processor
  // busy), the module's own unit, instead of one processor's (100: one
  // processor busy).
  bool wholeMachine = false;
  // The module to load (UTF-8); empty: the one built beside the program.
  std::string module;
  // Serve the figures over HTTP for a metrics scraper instead of showing
  // them.
  std::optional<ListenAddress> listen;
  // Processes exported one by one when serving: the busiest of those that
  // used processor time in the last interval. The paths are bounded apart,
  // by metricsPaths.
  uint32_t metricsTop = 20;
  // Executable paths exported with a series of their own when serving; the
  // rest together in one more.
  uint32_t metricsPaths = 200;
  // tavrel-top as a Windows service: installed (and started) to serve with
  // these options, uninstalled, or run as it, as the service manager starts
  // it.
  enum class Service { kNone, kInstall, kUninstall, kRun };
  Service service = Service::kNone;
};

// The options that make another tavrel-top serve as `options` does:
// --listen, --metrics-top, --metrics-paths and --module if given, each as
// "--name" and its value.
std::vector<std::string> ServeArguments(const Options& options);

// Parses the arguments after the program's name. Every option is accepted
// as "--name value" and as "--name=value"; a later one overrides an earlier
// one. False, with a one-line reason in *error, for an unknown option or
// argument, a missing value, or a value out of range.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// The --help text.
extern const char kUsage[];
// The --version line.
extern const char kVersionLine[];

}  // namespace tavrel::top
