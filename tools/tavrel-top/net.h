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
  // Hands the socket on: it is no longer closed here.
  intptr_t Release() {
    const intptr_t id = id_;
    id_ = kNone;
    return id;
  }
  void Close();  // per platform

 private:
  intptr_t id_ = kNone;
};

// While it lives: the platform's sockets are usable (Winsock started), and
// Ctrl-C and the signals to end are caught and end WaitForSockets. Made
// before the module starts, so that its thread leaves those signals to the
// waiting one. One at a time. On Windows, `console` false leaves the
// console's events (Ctrl-C, its closing, a logoff, the shutdown) to the
// system: a service hears of a stop and the shutdown from its service
// manager, and must outlive a user's logoff.
class Network {
 public:
  explicit Network(bool console = true);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // False, with the reason in *error, when sockets cannot be used.
  bool Ready(std::string* error) const {
    if (!ready_) *error = error_;
    return ready_;
  }

 private:
  bool console_ = true;
  bool ready_ = false;
  std::string error_;
};

// The hosts a listener tries in turn until one gives a socket: the one named,
// or for every address the IPv6 wildcard, which takes IPv4 too, then IPv4's
// alone where the machine has no IPv6.
inline std::vector<const char*> ListenHosts(const ListenAddress& address) {
  if (!address.host.empty()) return {address.host.c_str()};
  return {"::", "0.0.0.0"};
}

// The most connections a server holds at once, where the system lets it
// open that many sockets.
constexpr size_t kMostConnections = 4096;

// A listening socket and what accepts its connections. On Linux the serving
// thread accepts them itself; on Windows threads of the listener's own wait
// in accept() and hand them over (under Wine every accept and close is a
// round trip to the Wine server, which a single thread cannot make ten
// thousand times a second), and close the connections handed to Discard.
class Listener {
 public:
  Listener();
  ~Listener();  // stops listening and closes what it still holds
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `address` (host "" for every address, IPv6 and IPv4 where
  // the machine has both), the address it got, host:port ([host]:port for
  // IPv6), in *bound. False, with a one-line reason in *error, when it
  // cannot. Once only.
  bool Open(const ListenAddress& address, std::string* bound, std::string* error);
  // The socket to watch for reading: ready when connections have come
  // (while some that came are not taken yet, not necessarily ready again).
  // kNone for a while after the system refused one for want of descriptors.
  intptr_t Id() const;
  // A waiting connection, to be received from once a watch finds it ready
  // and sent to after StartSending; none when none waits.
  Socket Accept();
  // Closes a connection without making the caller wait for it.
  void Discard(Socket connection);
  // The connections a server may hold at once: kMostConnections, or fewer
  // where the process may open fewer descriptors.
  size_t Capacity() const;

 private:
  struct State;  // per platform
  State* state_;
};

// What Receive and Send give besides a number of bytes.
constexpr long kWouldBlock = -1;
constexpr long kFailed = -2;  // the connection is broken or reset

// Bytes received, 0 once the peer has closed its side, or kWouldBlock or
// kFailed.
long Receive(const Socket& socket, char* buffer, size_t size);
// Bytes sent (at most size), or kWouldBlock or kFailed.
long Send(const Socket& socket, const char* data, size_t size);
// Readies a connection from Accept for Send, which then never waits: on
// Linux connections are non-blocking from the start; on Windows the
// listener's threads leave them blocking (a Receive is made only once a
// watch finds the connection ready), since most connections of a flood never
// get this far, and each call costs under Wine.
void StartSending(const Socket& socket);
// Tells the peer that nothing more comes; receiving goes on.
void ShutdownSending(const Socket& socket);

struct Watch {
  intptr_t socket = Socket::kNone;  // kNone: passed over
  bool read = false;    // wait for it to be readable (or closed, or failed)
  bool write = false;   // wait for room to send
  bool ready = false;   // out: what was waited for came
  bool broken = false;  // out: reset, or closed with nothing left to read
};

enum class WaitResult { kReady, kTimeout, kStop };

// Asks WaitForSockets to end, as Ctrl-C does: from any thread (the service
// manager's control handler).
void RequestStop();

// Waits until a watched socket is ready, the deadline passes, or a stop was
// requested (also one that came before the call: kStop from then on). The
// sockets are looked at no earlier than notBefore, the deadline's passing
// seen then too.
WaitResult WaitForSockets(std::vector<Watch>* watches, SteadyClock::time_point deadline,
                          SteadyClock::time_point notBefore = {});

}  // namespace tavrel::top
