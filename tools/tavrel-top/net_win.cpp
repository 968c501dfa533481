// TCP on Windows: Winsock 2, WSAPoll. Ctrl-C and the console's closing come
// through a console control handler, which raises a flag that the wait
// looks at at least every kStopCheck.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <process.h>

#include <deque>

#include "tools/tavrel-top/net.h"
#include "tools/tavrel-top/net_listen.h"
#include "tools/tavrel-top/terminal.h"
#include "tools/tavrel-top/text_win.h"

namespace tavrel::top {
namespace {

// Network starts Winsock and registers OnControl, which Windows runs on a thread of its own and
// which raises stopRequested. The flag does not wake WSAPoll, so WaitForSockets waits in slices of
// at most this length and looks at the flag between them. Listen resolves the hosts in turn and
// has ListenOn try each address until one yields a socket; that one and those from Accept are made
// non-blocking. finishedEvent runs the other way: ~Network sets it to release a handler that is
// holding up the end of the process.
constexpr long kStopCheck = 100;  // milliseconds

volatile LONG stopRequested = 0;
HANDLE finishedEvent = nullptr;  // set once the server has stopped

BOOL WINAPI OnControl(DWORD type) {
  InterlockedExchange(&stopRequested, 1);
  // TRUE says the event is dealt with, so the default handler, which would end the process, does
  // not run.
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
  // Closing the console, logging off, shutting down: the process ends once
  // this returns, so give the server time to stop the module.
  WaitForSingleObject(finishedEvent, 4000);
  return TRUE;
}

std::string Reason(int code) { return SystemMessage(static_cast<DWORD>(code)); }

std::string Numeric(const sockaddr* address, int length) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return AddressText(host, port);
}

// What ListenOnFirstAddress asks of Winsock.
struct ListenShim {
  using Native = SOCKET;
  static constexpr SOCKET kNoSocket = INVALID_SOCKET;

  static addrinfo* Resolve(const char* host, const std::string& port, std::string* failure) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host, port.c_str(), &hints, &found);
    if (resolved == 0) return found;
    *failure = Reason(resolved);
    return nullptr;
  }

  static void Free(addrinfo* found) { freeaddrinfo(found); }

  static SOCKET ListenOn(const addrinfo& candidate, std::string* failure) {
    const SOCKET s = socket(candidate.ai_family, candidate.ai_socktype, candidate.ai_protocol);
    if (s == INVALID_SOCKET) {
      *failure = Reason(WSAGetLastError());
      return s;
    }
    // No other program may take the port while it listens.
    const BOOL on = TRUE;
    const DWORD off = 0;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (candidate.ai_family == AF_INET6) {
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    }
    if (bind(s, candidate.ai_addr, static_cast<int>(candidate.ai_addrlen)) != 0 ||
        listen(s, SOMAXCONN) != 0) {
      *failure = Reason(WSAGetLastError());
      closesocket(s);
      return INVALID_SOCKET;
    }
    return s;
  }

  static std::string LocalAddress(SOCKET s) {
    sockaddr_storage local = {};
    int length = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
    return Numeric(reinterpret_cast<sockaddr*>(&local), length);
  }
};

// INVALID_SOCKET has all bits set, the same as kNone (-1) in an intptr_t, so a closed Socket
// converts to INVALID_SOCKET.
SOCKET Native(const Socket& socket) { return static_cast<SOCKET>(socket.Id()); }

}  // namespace

void Socket::Close() {
  if (id_ != kNone) closesocket(static_cast<SOCKET>(id_));
  id_ = kNone;
}

Network::Network(bool console) : console_(console) {
  stopRequested = 0;
  finishedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (console_) SetConsoleCtrlHandler(OnControl, TRUE);
  WSADATA data;
  const int started = WSAStartup(MAKEWORD(2, 2), &data);
  ready_ = started == 0;
  if (!ready_) error_ = "cannot use sockets: " + Reason(started);
}

Network::~Network() {
  if (ready_) WSACleanup();
  SetEvent(finishedEvent);
  if (console_) SetConsoleCtrlHandler(OnControl, FALSE);
  // finishedEvent stays: a control handler may still be waiting on it.
}

// The listener's threads: each of kAccepting waits in accept() on the
// listening socket and queues the connection (blocking, as accept() gives
// it) for the serving thread, waking it through a datagram to a socket of
// its own when the queue was empty; the last closes what Discard queued.
struct Listener::State {
  static constexpr int kAccepting = 4;
  static constexpr int kRetriesAtOnce = 8;  // failed accepts in a row

  SOCKET listening = INVALID_SOCKET;  // blocking: the threads wait in accept()
  SOCKET wakeReceiver = INVALID_SOCKET;
  SOCKET wakeSender = INVALID_SOCKET;
  HANDLE discardedEvent = nullptr;  // set when discarded has sockets
  HANDLE threads[kAccepting + 1] = {};
  int started = 0;
  CRITICAL_SECTION lock;
  std::deque<SOCKET> accepted;  // under lock, oldest first
  std::deque<SOCKET> taken;     // the serving thread's, from accepted
  // A lock of its own, which the serving thread seldom meets the closing
  // thread at: under Wine a lock that must wait costs a round trip.
  CRITICAL_SECTION discardLock;
  std::vector<SOCKET> discarded;  // under discardLock
  volatile LONG closing = 0;

  State() {
    InitializeCriticalSection(&lock);
    InitializeCriticalSection(&discardLock);
  }
  ~State() {
    DeleteCriticalSection(&discardLock);
    DeleteCriticalSection(&lock);
  }

  bool Closing() { return InterlockedCompareExchange(&closing, 0, 0) != 0; }

  // A datagram to the serving thread's wake-up socket. The sending socket
  // blocks, since a wake-up lost would leave the queue unseen: Wine answers
  // WSAEWOULDBLOCK to a non-blocking one under load.
  void Wake() {
    for (int tries = 0; send(wakeSender, "", 1, 0) != 1 && tries < 100 && !Closing(); ++tries) {
      Sleep(1);
    }
  }

  void Accept() {
    for (int failures = 0;;) {
      const SOCKET s = accept(listening, nullptr, nullptr);
      if (Closing()) {
        if (s != INVALID_SOCKET) closesocket(s);
        return;
      }
      if (s == INVALID_SOCKET) {
        // Out of resources the connections wait meanwhile; Wine also
        // answers WSAEWOULDBLOCK to threads that waited for a connection
        // another took, and a connection may be reset before it is taken:
        // those pass at once. Any failure that repeats is waited out, so
        // that one that persists does not keep a thread busy.
        const int error = WSAGetLastError();
        ++failures;
        if (error == WSAEMFILE || error == WSAENOBUFS || failures > kRetriesAtOnce) Sleep(10);
        continue;
      }
      failures = 0;
      EnterCriticalSection(&lock);
      const bool wake = accepted.empty();
      accepted.push_back(s);
      // Should the serving thread fall behind, the connections it has not
      // taken yet give way as its own do: the oldest first.
      SOCKET dropped = INVALID_SOCKET;
      if (accepted.size() > kMostConnections) {
        dropped = accepted.front();
        accepted.pop_front();
      }
      LeaveCriticalSection(&lock);
      if (wake) Wake();
      if (dropped != INVALID_SOCKET) closesocket(dropped);
    }
  }

  void Close() {
    std::vector<SOCKET> toClose;
    for (bool last = false; !last;) {
      WaitForSingleObject(discardedEvent, INFINITE);
      last = Closing();
      EnterCriticalSection(&discardLock);
      toClose.swap(discarded);
      LeaveCriticalSection(&discardLock);
      for (const SOCKET discard : toClose) closesocket(discard);
      toClose.clear();
    }
  }

  static unsigned __stdcall RunAccept(void* state) {
    static_cast<State*>(state)->Accept();
    return 0;
  }
  static unsigned __stdcall RunClose(void* state) {
    static_cast<State*>(state)->Close();
    return 0;
  }
};

Listener::Listener() : state_(new State) {}

Listener::~Listener() {
  State& state = *state_;
  InterlockedExchange(&state.closing, 1);
  // Closing the socket ends every accept() waiting on it.
  if (state.listening != INVALID_SOCKET) closesocket(state.listening);
  if (state.discardedEvent != nullptr) SetEvent(state.discardedEvent);
  WaitForMultipleObjects(static_cast<DWORD>(state.started), state.threads, TRUE, INFINITE);
  for (int i = 0; i < state.started; ++i) CloseHandle(state.threads[i]);
  for (const std::deque<SOCKET>* queue : {&state.accepted, &state.taken}) {
    for (const SOCKET s : *queue) closesocket(s);
  }
  for (const SOCKET s : state.discarded) closesocket(s);
  if (state.wakeReceiver != INVALID_SOCKET) closesocket(state.wakeReceiver);
  if (state.wakeSender != INVALID_SOCKET) closesocket(state.wakeSender);
  if (state.discardedEvent != nullptr) CloseHandle(state.discardedEvent);
  delete state_;
}

bool Listener::Open(const ListenAddress& address, std::string* bound, std::string* error) {
  State& state = *state_;
  state.listening = ListenOnFirstAddress<ListenShim>(address, bound, error);
  if (state.listening == INVALID_SOCKET) return false;
  const std::string shown = AddressText(address.host, std::to_string(address.port));

  // The wake-up: a datagram socket on the loopback address, and one that
  // sends to it.
  sockaddr_in loopback = {};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int loopbackLength = sizeof loopback;
  state.wakeReceiver = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  state.wakeSender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  u_long nonBlocking = 1;
  if (state.wakeReceiver == INVALID_SOCKET || state.wakeSender == INVALID_SOCKET ||
      bind(state.wakeReceiver, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
      getsockname(state.wakeReceiver, reinterpret_cast<sockaddr*>(&loopback),
                  &loopbackLength) != 0 ||
      connect(state.wakeSender, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ioctlsocket(state.wakeReceiver, FIONBIO, &nonBlocking) != 0) {
    *error = "cannot listen on " + shown + ": no loopback socket: " + Reason(WSAGetLastError());
    return false;
  }
  state.discardedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (; state.discardedEvent != nullptr && state.started <= State::kAccepting; ++state.started) {
    const bool closer = state.started == 0;  // first, so that nothing waits unclosed
    const uintptr_t thread = _beginthreadex(nullptr, 64 * 1024,
                                            closer ? State::RunClose : State::RunAccept, &state,
                                            0, nullptr);
    if (thread == 0) break;
    state.threads[state.started] = reinterpret_cast<HANDLE>(thread);
  }
  if (state.started < 2) {
    *error = "cannot listen on " + shown + ": no threads to accept with";
    return false;
  }
  return true;
}

intptr_t Listener::Id() const { return static_cast<intptr_t>(state_->wakeReceiver); }

Socket Listener::Accept() {
  State& state = *state_;
  // The serving thread takes the queue whole, so that it seldom meets the
  // accepting threads at the lock: under Wine a lock that must wait costs a
  // round trip to the server.
  const auto take = [&state] {
    EnterCriticalSection(&state.lock);
    state.taken.swap(state.accepted);
    LeaveCriticalSection(&state.lock);
  };
  if (state.taken.empty()) take();
  if (state.taken.empty()) {
    // The wake-ups sent meanwhile are read once the queue is found empty,
    // so that one sent for a connection queued since comes again.
    char wake[16];
    while (recv(state.wakeReceiver, wake, sizeof wake, 0) > 0) {
    }
    take();
    if (state.taken.empty()) return Socket();
  }
  const SOCKET connection = state.taken.front();
  state.taken.pop_front();
  return Socket(static_cast<intptr_t>(connection));
}

void Listener::Discard(Socket connection) {
  if (!connection.IsOpen()) return;
  State& state = *state_;
  EnterCriticalSection(&state.discardLock);
  const bool wake = state.discarded.empty();
  state.discarded.push_back(static_cast<SOCKET>(connection.Release()));
  LeaveCriticalSection(&state.discardLock);
  if (wake) SetEvent(state.discardedEvent);
}

size_t Listener::Capacity() const { return kMostConnections; }

long Receive(const Socket& socket, char* buffer, size_t size) {
  const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
  const int count = recv(Native(socket), buffer, chunk, 0);
  if (count >= 0) return count;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

long Send(const Socket& socket, const char* data, size_t size) {
  // Winsock takes the length as an int, so a larger size is cut before the cast. 200000 bytes need
  // at least four calls; the caller goes on from the count returned.
  const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
  const int count = send(Native(socket), data, chunk, 0);
  if (count >= 0) return count;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

void RequestStop() { InterlockedExchange(&stopRequested, 1); }

void StartSending(const Socket& socket) {
  u_long nonBlocking = 1;
  ioctlsocket(Native(socket), FIONBIO, &nonBlocking);
}

void ShutdownSending(const Socket& socket) { shutdown(Native(socket), SD_SEND); }

WaitResult WaitForSockets(std::vector<Watch>* watches, SteadyClock::time_point deadline,
                          SteadyClock::time_point notBefore) {
  // Only the watches with a socket, each with its place among all of them.
  std::vector<WSAPOLLFD> polled;
  std::vector<size_t> places;
  for (size_t i = 0; i < watches->size(); ++i) {
    Watch& watch = (*watches)[i];
    watch.ready = watch.broken = false;
    if (watch.socket == Socket::kNone) continue;
    WSAPOLLFD entry = {};
    entry.fd = static_cast<SOCKET>(watch.socket);
    entry.events =
        static_cast<SHORT>((watch.read ? POLLRDNORM : 0) | (watch.write ? POLLWRNORM : 0));
    polled.push_back(entry);
    places.push_back(i);
  }
  long pause = 0;
  while (!stopRequested && MillisecondsUntil(notBefore, &pause)) {
    Sleep(static_cast<DWORD>(pause < kStopCheck ? pause : kStopCheck));
  }
  for (;;) {
    if (stopRequested) return WaitResult::kStop;
    // Once the deadline has come, one look without waiting.
    long wait = 0;
    const bool waiting = MillisecondsUntil(deadline, &wait);
    const int ready = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()),
                              static_cast<INT>(wait < kStopCheck ? wait : kStopCheck));
    if (ready < 0) {
      if (!waiting) return WaitResult::kTimeout;
      Sleep(static_cast<DWORD>(wait < kStopCheck ? wait : kStopCheck));  // on the clock
      continue;
    }
    if (ready == 0) {
      if (!waiting) return WaitResult::kTimeout;
      continue;
    }
    for (size_t k = 0; k < polled.size(); ++k) {
      const SHORT events = polled[k].revents;
      Watch& watch = (*watches)[places[k]];
      watch.ready = events != 0;
      watch.broken = (events & (POLLERR | POLLNVAL)) != 0 ||
                     ((events & POLLHUP) != 0 && (events & POLLRDNORM) == 0);
    }
    return WaitResult::kReady;
  }
}

}  // namespace tavrel::top
