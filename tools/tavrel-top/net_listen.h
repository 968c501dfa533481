// How a listener gets its socket, written once for both platforms: the
// hosts ListenHosts names are resolved in turn, and each address tried, until
// one listens. Over a few calls of each platform's (net_linux.cpp,
// net_win.cpp), its Shim:
//   Native                  the platform's socket: a descriptor, a SOCKET
//   kNoSocket               none
//   Resolve(host, port, &failure)   the addrinfo list, or null with the
//                                   reason in words
//   Free(list)              frees what Resolve gave
//   ListenOn(address, &failure)     a listening socket on one address, or
//                                   kNoSocket with the reason in words
//   LocalAddress(socket)    the address it got, host:port, "" when unknown
// Portable; instantiated where the platform's socket calls are declared.
#pragma once

#include <string>

#include "tools/tavrel-top/net.h"
#include "tools/tavrel-top/options.h"

namespace tavrel::top {

// A listening socket on `address`, the address it got in *bound; kNoSocket,
// with a one-line reason in *error, when none can be had.
template <typename Shim>
typename Shim::Native ListenOnFirstAddress(const ListenAddress& address, std::string* bound,
                                           std::string* error) {
  const std::string port = std::to_string(address.port);
  const std::string shown = AddressText(address.host, port);
  std::string failure;
  for (const char* host : ListenHosts(address)) {
    auto* found = Shim::Resolve(host, port, &failure);
    if (found == nullptr) continue;
    typename Shim::Native socket = Shim::kNoSocket;
    for (const auto* candidate = found; candidate != nullptr && socket == Shim::kNoSocket;
         candidate = candidate->ai_next) {
      socket = Shim::ListenOn(*candidate, &failure);
    }
    Shim::Free(found);
    if (socket != Shim::kNoSocket) {
      const std::string local = Shim::LocalAddress(socket);
      *bound = local.empty() ? shown : local;
      return socket;
    }
  }
  *error = "cannot listen on " + shown + ": " + failure;
  return Shim::kNoSocket;
}

}  // namespace tavrel::top
