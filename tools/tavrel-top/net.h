// TCP as the metrics server uses it: a listening socket, non-blocking
// connections, one wait for all of them that also ends on a request to stop
// (Ctrl-C, a signal to end). One implementation per platform (net_linux.cpp
// on BSD sockets, net_win.cpp on Winsock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tavrel-top/options.h"

namespace tavrel::top {

using SteadyClock = std::chrono::steady_clock;

// An open socket, closed when destroyed: a descriptor on Linux, a SOCKET on
// Windows, both held as an intptr_t.
class Socket {
 public:
  static constexpr intptr_t kNone = -1;

  Socket() = default;
  explicit Socket(intptr_t id) : id_(id) {}
  Socket(Socket&& other) noexcept : id_(other.id_) { other.id_ = kNone; }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      id_ = other.id_;
      other.id_ = kNone;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  bool IsOpen() const { return id_ != kNone; }
  intptr_t Id() const { return id_; }
  void Close();  // per platform

 private:
  intptr_t id_ = kNone;
};

// While it lives: the platform's sockets are usable (Winsock started), and
// Ctrl-C and the signals to end are caught and end WaitForSockets. Made
// before the module starts, so that its thread leaves those signals to the
// waiting one. One at a time.
class Network {
 public:
  Network();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // False, with the reason in *error, when sockets cannot be used.
  bool Ready(std::string* error) const {
    if (!ready_) *error = error_;
    return ready_;
  }

 private:
  bool ready_ = false;
  std::string error_;
};

// A non-blocking listening socket on `address` (host "" for every address,
// IPv6 and IPv4 where the machine has both), the address it got, in the
// form host:port ([host]:port for IPv6), in *bound. False, with a one-line
// reason in *error, when it cannot be had.
bool Listen(const ListenAddress& address, Socket* listener, std::string* bound,
            std::string* error);

// The hosts Listen tries in turn until one gives a socket: the one named, or
// for every address the IPv6 wildcard, which takes IPv4 too, then IPv4's
// alone where the machine has no IPv6.
inline std::vector<const char*> ListenHosts(const ListenAddress& address) {
  if (!address.host.empty()) return {address.host.c_str()};
  return {"::", "0.0.0.0"};
}

// A waiting connection, non-blocking; none when none waits (or it failed).
Socket Accept(const Socket& listener);

// What Receive and Send give besides a number of bytes.
constexpr long kWouldBlock = -1;
constexpr long kFailed = -2;  // the connection is broken or reset

// Bytes received, 0 once the peer has closed its side, or kWouldBlock or
// kFailed.
long Receive(const Socket& socket, char* buffer, size_t size);
// Bytes sent (at most size), or kWouldBlock or kFailed.
long Send(const Socket& socket, const char* data, size_t size);
// Tells the peer that nothing more comes; receiving goes on.
void ShutdownSending(const Socket& socket);

struct Watch {
  intptr_t socket = Socket::kNone;
  bool read = false;   // wait for it to be readable (or closed, or failed)
  bool write = false;  // wait for room to send
  bool ready = false;  // out: what was waited for came
};

enum class WaitResult { kReady, kTimeout, kStop };

// Waits until a watched socket is ready, the deadline passes, or a stop was
// requested (also one that came before the call: kStop from then on).
WaitResult WaitForSockets(std::vector<Watch>* watches, SteadyClock::time_point deadline);

}  // namespace tavrel::top
