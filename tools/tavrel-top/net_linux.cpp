// TCP on Linux: BSD sockets, poll. The stop signals are blocked except
// while ppoll waits, so that one that comes at any other moment ends the next
// wait, and no other thread (the module's) takes it.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/tavrel-top/net.h"
#include "tools/tavrel-top/terminal.h"

namespace tavrel::top {
namespace {

// Network blocks the stop signals and installs OnStop, which does nothing but set stopRequested;
// WaitForSockets opens the signals for the length of each ppoll and tests the flag before each
// wait. Listen resolves the hosts in turn and has ListenOn try each address until one yields a
// descriptor, which the Socket then owns. Accept, Receive and Send do not wait: they return at
// once and leave waiting to WaitForSockets. The masks and saved actions are shared by the whole
// process, so a Network has to exist before the first wait, and only one at a time.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// Written by a signal handler, hence volatile sig_atomic_t. Only the Network constructor clears
// it, so one stop ends every later wait too.
volatile sig_atomic_t stopRequested = 0;
sigset_t waitingMask;  // the mask ppoll waits with: the stop signals open
sigset_t savedMask;
struct sigaction savedActions[kSignalCount];
struct sigaction savedPipe;

void OnStop(int) { stopRequested = 1; }

std::string Reason(int code) { return strerror(code); }

std::string Numeric(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return AddressText(host, port);
}

// A listening socket on one resolved address, or kNone with errno set.
int ListenOn(const addrinfo& candidate) {
  const int fd = socket(candidate.ai_family, candidate.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        candidate.ai_protocol);
  if (fd < 0) return -1;
  const int on = 1;
  const int off = 0;
  // A restarted server gets its port back at once; another listener on it
  // still makes bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // With V6ONLY off, whatever the system's default, the IPv6 wildcard takes IPv4 connections as
  // well; ListenHosts counts on this when it names :: first.
  if (candidate.ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (bind(fd, candidate.ai_addr, candidate.ai_addrlen) != 0 || listen(fd, 64) != 0) {
    // close may change errno, which Listen reads for its message.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

void Socket::Close() {
  if (id_ != kNone) close(static_cast<int>(id_));
  id_ = kNone;
}

Network::Network() {
  stopRequested = 0;
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signalNumber : kStopSignals) sigaddset(&stops, signalNumber);
  // Threads started from this one inherit the blocked mask. Blocking comes before the handlers are
  // installed, so a signal from here on stays pending until ppoll opens it.
  pthread_sigmask(SIG_BLOCK, &stops, &savedMask);
  waitingMask = savedMask;
  for (const int signalNumber : kStopSignals) sigdelset(&waitingMask, signalNumber);
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action = {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(kStopSignals[i], &action, &savedActions[i]);
  }
  // Writing to a closed pipe or connection then fails with EPIPE instead of ending the process.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &savedPipe);
  ready_ = true;
}

Network::~Network() {
  // The actions go back before the mask: a stop signal still pending is delivered when the mask
  // opens and meets its former action.
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kStopSignals[i], &savedActions[i], nullptr);
  sigaction(SIGPIPE, &savedPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
}

bool Listen(const ListenAddress& address, Socket* listener, std::string* bound,
            std::string* error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const std::string port = std::to_string(address.port);
  const std::string shown = AddressText(address.host, port);
  const std::vector<const char*> hosts = ListenHosts(address);
  int fd = -1;
  std::string failure;
  for (size_t h = 0; h < hosts.size() && fd < 0; ++h) {
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(hosts[h], port.c_str(), &hints, &found);
    if (resolved != 0) {
      failure = gai_strerror(resolved);
      continue;
    }
    for (const addrinfo* candidate = found; candidate != nullptr && fd < 0;
         candidate = candidate->ai_next) {
      fd = ListenOn(*candidate);
      if (fd < 0) failure = Reason(errno);
    }
    freeaddrinfo(found);
  }
  if (fd < 0) {
    *error = "cannot listen on " + shown + ": " + failure;
    return false;
  }
  *listener = Socket(fd);
  // Asked of the socket itself, because for port 0 the system picks the port: shown would still
  // say 0.
  sockaddr_storage local = {};
  socklen_t length = sizeof local;
  *bound = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0
               ? Numeric(reinterpret_cast<sockaddr*>(&local), length)
               : shown;
  return true;
}

Socket Accept(const Socket& listener) {
  const int fd = accept4(static_cast<int>(listener.Id()), nullptr, nullptr,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  return Socket(fd < 0 ? Socket::kNone : fd);
}

long Receive(const Socket& socket, char* buffer, size_t size) {
  for (;;) {
    const ssize_t count = recv(static_cast<int>(socket.Id()), buffer, size, 0);
    if (count >= 0) return static_cast<long>(count);
    // Interrupted before a byte arrived, so the connection is intact and the call is repeated.
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

long Send(const Socket& socket, const char* data, size_t size) {
  for (;;) {
    const ssize_t count = send(static_cast<int>(socket.Id()), data, size, MSG_NOSIGNAL);
    if (count >= 0) return static_cast<long>(count);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

void ShutdownSending(const Socket& socket) { shutdown(static_cast<int>(socket.Id()), SHUT_WR); }

WaitResult WaitForSockets(std::vector<Watch>* watches, SteadyClock::time_point deadline) {
  std::vector<pollfd> polled(watches->size());
  for (size_t i = 0; i < watches->size(); ++i) {
    const Watch& watch = (*watches)[i];
    // Even with no events asked for, poll reports errors and hang-ups; an entry with a negative
    // descriptor is skipped and stays not ready.
    polled[i] = {static_cast<int>(watch.socket),
                 static_cast<short>((watch.read ? POLLIN : 0) | (watch.write ? POLLOUT : 0)), 0};
  }
  for (;;) {
    // A signal arriving between this test and ppoll is not lost: it is blocked, stays pending and
    // interrupts ppoll as soon as waitingMask applies.
    if (stopRequested) return WaitResult::kStop;
    long wait = 0;
    if (!MillisecondsUntil(deadline, &wait)) return WaitResult::kTimeout;
    // 1500 ms become 1 s and 500000000 ns; the nanoseconds must stay below one second.
    const timespec timeout = {wait / 1000, (wait % 1000) * 1000000};
    const int ready = ppoll(polled.data(), polled.size(), &timeout, &waitingMask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kTimeout;
    }
    if (ready == 0) continue;  // the deadline, checked above
    // An error or hang-up also counts as ready, so that the caller's next Receive or Send finds
    // out.
    for (size_t i = 0; i < watches->size(); ++i) {
      (*watches)[i].ready = polled[i].revents != 0;
    }
    return WaitResult::kReady;
  }
}

}  // namespace tavrel::top
