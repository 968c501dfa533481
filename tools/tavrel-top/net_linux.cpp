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
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/tavrel-top/net.h"
#include "tools/tavrel-top/net_listen.h"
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

// What ListenOnFirstAddress asks of BSD sockets.
struct ListenShim {
  using Native = int;
  static constexpr int kNoSocket = -1;

  static addrinfo* Resolve(const char* host, const std::string& port, std::string* failure) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host, port.c_str(), &hints, &found);
    if (resolved == 0) return found;
    *failure = gai_strerror(resolved);
    return nullptr;
  }

  static void Free(addrinfo* found) { freeaddrinfo(found); }

  static int ListenOn(const addrinfo& candidate, std::string* failure) {
    const int fd = socket(candidate.ai_family,
                          candidate.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          candidate.ai_protocol);
    if (fd < 0) {
      *failure = Reason(errno);
      return kNoSocket;
    }
    const int on = 1;
    const int off = 0;
    // A restarted server gets its port back at once; another listener on it
    // still makes bind fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (candidate.ai_family == AF_INET6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (bind(fd, candidate.ai_addr, candidate.ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      *failure = Reason(errno);
      close(fd);
      return kNoSocket;
    }
    return fd;
  }

  static std::string LocalAddress(int fd) {
    sockaddr_storage local = {};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
    return Numeric(reinterpret_cast<sockaddr*>(&local), length);
  }
};

}  // namespace

void Socket::Close() {
  if (id_ != kNone) close(static_cast<int>(id_));
  id_ = kNone;
}

Network::Network(bool) {
  stopRequested = 0;
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signalNumber : kStopSignals) sigaddset(&stops, signalNumber);
  pthread_sigmask(SIG_BLOCK, &stops, &savedMask);
  waitingMask = savedMask;
  for (const int signalNumber : kStopSignals) sigdelset(&waitingMask, signalNumber);
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action = {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(kStopSignals[i], &action, &savedActions[i]);
  }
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

struct Listener::State {
  int fd = -1;
  size_t capacity = kMostConnections;
  // Until when the listener is not watched: accept found no descriptor
  // free, and would find none again at once.
  SteadyClock::time_point resting{};
};

Listener::Listener() : state_(new State) {}

Listener::~Listener() {
  if (state_->fd >= 0) close(state_->fd);
  delete state_;
}

bool Listener::Open(const ListenAddress& address, std::string* bound, std::string* error) {
  // A server holds a descriptor per connection: the soft limit goes up to
  // the hard one (often 1024 and far more), and the connections held stay
  // well within it.
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
      getrlimit(RLIMIT_NOFILE, &limit);
    }
    constexpr rlim_t kKept = 64;  // for the module, the listener, /proc
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kMostConnections + kKept) {
      state_->capacity = limit.rlim_cur > 2 * kKept ? static_cast<size_t>(limit.rlim_cur - kKept)
                                                    : static_cast<size_t>(limit.rlim_cur / 2);
    }
  }

  state_->fd = ListenOnFirstAddress<ListenShim>(address, bound, error);
  return state_->fd != ListenShim::kNoSocket;
}

intptr_t Listener::Id() const {
  return SteadyClock::now() < state_->resting ? Socket::kNone : state_->fd;
}

Socket Listener::Accept() {
  for (;;) {
    const int fd = accept4(state_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors or memory, accept would fail again at once; any
    // other failure may persist too: the listener rests rather than making
    // every turn a failed accept.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const bool resources =
          errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
      state_->resting = SteadyClock::now() + std::chrono::milliseconds(resources ? 100 : 10);
    }
    return Socket();
  }
}

void Listener::Discard(Socket connection) { connection.Close(); }

size_t Listener::Capacity() const { return state_->capacity; }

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

void StartSending(const Socket&) {}

void RequestStop() { stopRequested = 1; }

void ShutdownSending(const Socket& socket) { shutdown(static_cast<int>(socket.Id()), SHUT_WR); }

WaitResult WaitForSockets(std::vector<Watch>* watches, SteadyClock::time_point deadline,
                          SteadyClock::time_point notBefore) {
  std::vector<pollfd> polled(watches->size());
  for (size_t i = 0; i < watches->size(); ++i) {
    const Watch& watch = (*watches)[i];
    // poll passes over a negative descriptor: kNone.
    polled[i] = {static_cast<int>(watch.socket),
                 static_cast<short>((watch.read ? POLLIN : 0) | (watch.write ? POLLOUT : 0)), 0};
  }
  long pause = 0;
  while (!stopRequested && MillisecondsUntil(notBefore, &pause)) {
    const timespec timeout = {pause / 1000, (pause % 1000) * 1000000};
    ppoll(nullptr, 0, &timeout, &waitingMask);  // a stop signal ends it
  }
  for (;;) {
    if (stopRequested) return WaitResult::kStop;
    // Once the deadline has come, one look without waiting.
    long wait = 0;
    const bool waiting = MillisecondsUntil(deadline, &wait);
    const timespec timeout = {wait / 1000, (wait % 1000) * 1000000};
    const int ready = ppoll(polled.data(), polled.size(), &timeout, &waitingMask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kTimeout;
    }
    if (ready == 0) {
      if (!waiting) return WaitResult::kTimeout;
      continue;  // the deadline, checked above
    }
    for (size_t i = 0; i < watches->size(); ++i) {
      const short events = polled[i].revents;
      (*watches)[i].ready = events != 0;
      (*watches)[i].broken = (events & (POLLERR | POLLNVAL)) != 0 ||
                             ((events & POLLHUP) != 0 && (events & POLLIN) == 0);
    }
    return WaitResult::kReady;
  }
}

}  // namespace tavrel::top
