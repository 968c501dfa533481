// Portable.
#include "tools/tavrel-top/options.h"

#include "include/tavrel.h"

namespace tavrel::top {

const char kUsage[] =
    "usage: tavrel-top [--top N] [--count N] [--json] [--whole-machine]\n"
    "                  [--module PATH]\n"
    "       tavrel-top --listen [ADDRESS:]PORT [--metrics-top N] [--metrics-paths N]\n"
    "                  [--module PATH]\n"
    "       tavrel-top --install-service --listen [ADDRESS:]PORT [...]\n"
    "       tavrel-top --uninstall-service\n"
    "\n"
    "Shows how busy this machine is, as the tavrel module measures it: the\n"
    "system CPU and memory load, the number of processes and the busiest of\n"
    "them, refreshed once a second. The system CPU is a share of the whole\n"
    "machine; each process's CPU% is its share of one processor over the\n"
    "module's last period (a second and its cycle's work), with one decimal\n"
    "(100 is one processor busy), from the growth of its CPU time; \"-\" while\n"
    "that is not known yet (a new process).\n"
    "\n"
    "Keys: h or ? help, P sort by CPU, N sort by process id, I shares of one\n"
    "processor or of the whole machine, i hide or show idle processes, / filter\n"
    "by path (Enter keeps it, Esc clears it), space pause, Up, Down, PgUp, PgDn,\n"
    "Home and End scroll, Enter or Ctrl-L draw again, q, Ctrl-C or Ctrl-\\ quit.\n"
    "\n"
    "  --top N        show N process rows (default: as many as fit the terminal;\n"
    "                 all of them when the output is not a terminal)\n"
    "  --count N      show N samples, then exit. The first sample comes once the\n"
    "                 processes' shares are known, about three and a half seconds\n"
    "                 after the start (at the latest five and a half, should the\n"
    "                 module report no process)\n"
    "  --json         one JSON object per sample on standard output, no terminal\n"
    "                 control: {\"time\":\"2026-11-01T08:05:09.042Z\",\"cpu\":N,\n"
    "                 \"memory\":N,\"processors\":N,\"shareOf\":\"processor\",\n"
    "                 \"processCount\":N,\"processes\":[{\"pid\":N,\"cpu\":N,\n"
    "                 \"share\":N.N,\"cpuSeconds\":N.N,\"path\":\"...\"},...]}, the\n"
    "                 busiest first; time is UTC; cpu is the module's own figure\n"
    "                 (whole percent of the machine), share the process's share\n"
    "                 in the unit of shareOf, cpuSeconds its processor time so\n"
    "                 far; processCount counts every process, also those --top\n"
    "                 leaves out; a figure that is not known is null\n"
    "  --whole-machine\n"
    "                 each process's CPU% as a share of the whole machine (100 is\n"
    "                 every processor busy), the module's unit, instead of one\n"
    "                 processor's; the I key switches on the screen\n"
    "  --listen [ADDRESS:]PORT\n"
    "                 serve the figures at http://ADDRESS:PORT/metrics for a\n"
    "                 metrics scraper (Prometheus), in the OpenMetrics text format\n"
    "                 or, when the scraper asks for it, the Prometheus text format\n"
    "                 0.0.4, and show nothing; ADDRESS is 127.0.0.1 when left\n"
    "                 out, every address of the machine for :PORT; port 0 takes\n"
    "                 a free one. The address served is printed on a line of its\n"
    "                 own. Ctrl-C or a signal to end stops it\n"
    "  --metrics-top N\n"
    "                 with --listen: the N processes that used the most processor\n"
    "                 time over the module's last sampling interval (about a\n"
    "                 second), of those that used any, are exported one by one\n"
    "                 (default 20)\n"
    "  --metrics-paths N\n"
    "                 with --listen: at most N executable paths are exported with\n"
    "                 counters of their own (default 200), every other path\n"
    "                 together in one more, path=\"<other>\"\n"
    "  --module PATH  the build of the module to load (default: the module\n"
    "                 beside this program, else the installed one)\n"
    "  --install-service\n"
    "                 on Windows, with --listen and any --metrics-top,\n"
    "                 --metrics-paths and --module: install tavrel-top as the\n"
    "                 service tavrel-top (started with Windows, as LocalSystem)\n"
    "                 serving with those options, and start it; as an\n"
    "                 administrator\n"
    "  --uninstall-service\n"
    "                 on Windows: stop the service and remove it\n"
    "  --service      what the service manager runs: serve as the service\n"
    "  --version      show the version\n"
    "  --help         show this text\n"
    "\n"
    "When the output is not a terminal, each sample is printed as plain lines.\n"
    "Exit status: 0 when stopped or done, 1 when the module fails to start,\n"
    "the output cannot be written or the address cannot be listened on, 2 for\n"
    "a bad option or a module that cannot be loaded.\n";

const char kVersionLine[] = "tavrel-top " TAVREL_VERSION_STRING "\n";

std::string AddressText(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

namespace {

// A whole number of at most nine digits, no sign, at least `minimum`.
bool ParseCount(const std::string& name, const std::string& text, uint32_t minimum,
                uint32_t* value, std::string* error) {
  const bool digits = !text.empty() && text.size() <= 9 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(text) < minimum) {
    *error = name + " needs a whole number from " + std::to_string(minimum) + ", not '" + text +
             "'";
    return false;
  }
  *value = static_cast<uint32_t>(std::stoul(text));
  return true;
}

// [ADDRESS:]PORT: ADDRESS a host name, an IPv4 address or an IPv6 address
// in brackets; empty for every address, 127.0.0.1 when left out.
bool ParseListen(const std::string& text, ListenAddress* address, std::string* error) {
  ListenAddress parsed;
  parsed.host = "127.0.0.1";
  std::string port = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    parsed.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!parsed.host.empty() && parsed.host.front() == '[') {
      if (parsed.host.size() < 3 || parsed.host.back() != ']') {
        *error = "--listen needs [ADDRESS:]PORT, not '" + text + "'";
        return false;
      }
      parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    } else if (parsed.host.find(':') != std::string::npos) {
      *error = "--listen needs an IPv6 address in brackets, [ADDRESS]:PORT, not '" + text + "'";
      return false;
    }
  }
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(port) > 65535) {
    *error = "--listen needs a port from 0 to 65535, not '" + port + "'";
    return false;
  }
  parsed.port = static_cast<uint16_t>(std::stoul(port));
  *address = parsed;
  return true;
}

}  // namespace

std::vector<std::string> ServeArguments(const Options& options) {
  std::vector<std::string> out;
  if (options.listen) {
    out = {"--listen", AddressText(options.listen->host, std::to_string(options.listen->port)),
           "--metrics-top", std::to_string(options.metricsTop), "--metrics-paths",
           std::to_string(options.metricsPaths)};
  }
  if (!options.module.empty()) {
    out.push_back("--module");
    out.push_back(options.module);
  }
  return out;
}

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  Options parsed;
  bool metricsTopGiven = false;
  bool metricsPathsGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (name.rfind("--", 0) == 0) {
      const size_t equals = name.find('=');
      if (equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.erase(equals);
      }
    }
    const bool takesValue = name == "--top" || name == "--count" || name == "--module" ||
                            name == "--listen" || name == "--metrics-top" ||
                            name == "--metrics-paths";
    const bool flag = name == "--json" || name == "--whole-machine" || name == "--help" ||
                      name == "-h" || name == "--version" || name == "--install-service" ||
                      name == "--uninstall-service" || name == "--service";
    if (!takesValue && !flag) {
      *error = name.rfind("-", 0) == 0 ? "unknown option " + name
                                       : "unexpected argument '" + name + "'";
      return false;
    }
    if (flag && value) {
      *error = name + " takes no value";
      return false;
    }
    if (takesValue && !value) {
      if (i + 1 == args.size()) {
        *error = name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    if (name == "--json") {
      parsed.json = true;
    } else if (name == "--whole-machine") {
      parsed.wholeMachine = true;
    } else if (name == "--help" || name == "-h") {
      parsed.help = true;
    } else if (name == "--version") {
      parsed.version = true;
    } else if (name == "--install-service" || name == "--uninstall-service" ||
               name == "--service") {
      using Service = Options::Service;
      const Service service = name == "--install-service"     ? Service::kInstall
                              : name == "--uninstall-service" ? Service::kUninstall
                                                              : Service::kRun;
      if (parsed.service != Options::Service::kNone && parsed.service != service) {
        *error = "--install-service, --uninstall-service and --service go one at a time";
        return false;
      }
      parsed.service = service;
    } else if (name == "--listen") {
      ListenAddress address;
      if (!ParseListen(*value, &address, error)) return false;
      parsed.listen = address;
    } else if (name == "--metrics-top" || name == "--metrics-paths") {
      uint32_t& count = name == "--metrics-top" ? parsed.metricsTop : parsed.metricsPaths;
      if (!ParseCount(name, *value, 0, &count, error)) return false;
      (name == "--metrics-top" ? metricsTopGiven : metricsPathsGiven) = true;
    } else if (name == "--module") {
      if (value->empty()) {
        *error = "--module needs a path";
        return false;
      }
      parsed.module = *value;
    } else {
      uint32_t number = 0;
      if (!ParseCount(name, *value, name == "--top" ? 0 : 1, &number, error)) return false;
      (name == "--top" ? parsed.top : parsed.count) = number;
    }
  }
  if (parsed.listen && (parsed.json || parsed.top || parsed.count)) {
    *error = "--listen serves the figures and shows none: it takes no --json, --top or --count";
    return false;
  }
  if (parsed.listen && parsed.wholeMachine) {
    *error = "--whole-machine is a unit of the shares shown: --listen shows none";
    return false;
  }
  if ((metricsTopGiven || metricsPathsGiven) && !parsed.listen) {
    *error = std::string(metricsTopGiven ? "--metrics-top" : "--metrics-paths") + " needs --listen";
    return false;
  }
  if (parsed.service == Options::Service::kUninstall &&
      (parsed.listen || !parsed.module.empty() || parsed.json || parsed.top || parsed.count)) {
    *error = "--uninstall-service takes no other option";
    return false;
  }
  if ((parsed.service == Options::Service::kInstall || parsed.service == Options::Service::kRun) &&
      !parsed.listen) {
    *error = std::string(parsed.service == Options::Service::kInstall ? "--install-service"
                                                                      : "--service") +
             " needs --listen: the service serves the figures";
    return false;
  }
  *options = parsed;
  return true;
}

}  // namespace tavrel::top
