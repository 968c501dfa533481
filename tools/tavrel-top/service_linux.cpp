// No Windows service on Linux: the .deb's systemd unit runs tavrel-top.
#include "tools/tavrel-top/service.h"

namespace tavrel::top {
namespace {

int NotHere(std::string* error) {
  *error = "the Windows service is for Windows; on Linux the tavrel-top .deb runs it as the "
           "systemd service tavrel-top.service";
  return 2;
}

}  // namespace

int InstallService(const Options&, std::string* error) { return NotHere(error); }
int UninstallService(std::string* error) { return NotHere(error); }
int RunAsService(const ServiceWork&, std::string* error) { return NotHere(error); }

}  // namespace tavrel::top
