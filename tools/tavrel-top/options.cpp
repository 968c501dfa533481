// Portable.
#include "tools/tavrel-top/options.h"

namespace tavrel::top {

const char kUsage[] =
    "usage: tavrel-top [--top N] [--count N] [--json] [--module PATH]\n"
    "\n"
    "Shows how busy this machine is, as the tavrel module measures it: the\n"
    "system CPU and memory load, the number of processes and the busiest of\n"
    "them, refreshed once a second. q or Ctrl-C quits.\n"
    "\n"
    "  --top N        show N process rows (default: as many as fit the terminal;\n"
    "                 all of them when the output is not a terminal)\n"
    "  --count N      show N samples, then exit. The first sample comes once the\n"
    "                 module has its first figures, about two seconds after it\n"
    "                 starts (at the latest five seconds after, should it report\n"
    "                 no process); process CPU figures follow a second later\n"
    "  --json         one JSON object per sample on standard output, no terminal\n"
    "                 control: {\"cpu\":N,\"memory\":N,\"processes\":[{\"pid\":N,\n"
    "                 \"cpu\":N,\"path\":\"...\"},...]}; a figure the module could\n"
    "                 not give is null\n"
    "  --module PATH  the build of the module to load (default: the module\n"
    "                 beside this program, else the installed one)\n"
    "  --help         show this text\n"
    "\n"
    "When the output is not a terminal, each sample is printed as plain lines.\n"
    "Exit status: 0 when stopped or done, 1 when the module fails to start or\n"
    "the output cannot be written, 2 for a bad option or a module that cannot\n"
    "be loaded.\n";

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

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  Options parsed;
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
    const bool takesValue = name == "--top" || name == "--count" || name == "--module";
    const bool flag = name == "--json" || name == "--help" || name == "-h";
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
    } else if (name == "--help" || name == "-h") {
      parsed.help = true;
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
  *options = parsed;
  return true;
}

}  // namespace tavrel::top
