// TCP on Windows: Winsock 2, WSAPoll. Ctrl-C and the console's closing come
// through a console control handler, which raises a flag that the wait
// looks at at least every kStopCheck.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "tools/tavrel-top/net.h"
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

// A listening socket on one resolved address, or INVALID_SOCKET with the
// error in *failure.
SOCKET ListenOn(const addrinfo& candidate, int* failure) {
  const SOCKET s = socket(candidate.ai_family, candidate.ai_socktype, candidate.ai_protocol);
  if (s == INVALID_SOCKET) {
    *failure = WSAGetLastError();
    return s;
  }
  // No other program may take the port while it listens.
  const BOOL on = TRUE;
  // Windows sets V6ONLY by default; it is turned off so that the IPv6 wildcard takes IPv4
  // connections too, as ListenHosts expects.
  const DWORD off = 0;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (candidate.ai_family == AF_INET6) {
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  u_long nonBlocking = 1;
  if (bind(s, candidate.ai_addr, static_cast<int>(candidate.ai_addrlen)) != 0 ||
      listen(s, 64) != 0 || ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    *failure = WSAGetLastError();
    // The error code is read before this call, which can replace it.
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// INVALID_SOCKET has all bits set, the same as kNone (-1) in an intptr_t, so a closed Socket
// converts to INVALID_SOCKET.
SOCKET Native(const Socket& socket) { return static_cast<SOCKET>(socket.Id()); }

}  // namespace

void Socket::Close() {
  if (id_ != kNone) closesocket(static_cast<SOCKET>(id_));
  id_ = kNone;
}

Network::Network() {
  stopRequested = 0;
  // Manual reset: once set it stays set, so a handler that starts its wait late returns at once.
  // It is created before OnControl is registered, since the handler waits on it.
  finishedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnControl, TRUE);
  WSADATA data;
  // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on until it has
  // succeeded.
  const int started = WSAStartup(MAKEWORD(2, 2), &data);
  ready_ = started == 0;
  if (!ready_) error_ = "cannot use sockets: " + Reason(started);
}

Network::~Network() {
  if (ready_) WSACleanup();
  // A waiting handler now returns and Windows may end the process, so whatever has to be finished
  // when the console closes must come before the Network is destroyed.
  SetEvent(finishedEvent);
  SetConsoleCtrlHandler(OnControl, FALSE);
  // finishedEvent stays: a control handler may still be waiting on it.
}

bool Listen(const ListenAddress& address, Socket* listener, std::string* bound,
            std::string* error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const std::string port = std::to_string(address.port);
  const std::string shown = AddressText(address.host, port);
  const std::vector<const char*> hosts = ListenHosts(address);
  SOCKET s = INVALID_SOCKET;
  int failure = 0;
  for (size_t h = 0; h < hosts.size() && s == INVALID_SOCKET; ++h) {
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(hosts[h], port.c_str(), &hints, &found);
    if (resolved != 0) {
      // On Windows getaddrinfo returns Winsock error codes, so this and ListenOn's code can share
      // one variable and one Reason. The last failure is the one reported.
      failure = resolved;
      continue;
    }
    for (const addrinfo* candidate = found; candidate != nullptr && s == INVALID_SOCKET;
         candidate = candidate->ai_next) {
      s = ListenOn(*candidate, &failure);
    }
    freeaddrinfo(found);
  }
  if (s == INVALID_SOCKET) {
    *error = "cannot listen on " + shown + ": " + Reason(failure);
    return false;
  }
  *listener = Socket(static_cast<intptr_t>(s));
  // For port 0 the system picks the port, so the address is read back from the socket.
  sockaddr_storage local = {};
  int length = sizeof local;
  *bound = getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0
               ? Numeric(reinterpret_cast<sockaddr*>(&local), length)
               : shown;
  return true;
}

Socket Accept(const Socket& listener) {
  const SOCKET s = accept(Native(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Socket();
  u_long nonBlocking = 1;
  // A connection that cannot be made non-blocking is dropped, since one slow peer could otherwise
  // hold up the whole server in Receive or Send.
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return Socket();
  }
  return Socket(static_cast<intptr_t>(s));
}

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

void ShutdownSending(const Socket& socket) { shutdown(Native(socket), SD_SEND); }

WaitResult WaitForSockets(std::vector<Watch>* watches, SteadyClock::time_point deadline) {
  std::vector<WSAPOLLFD> polled(watches->size());
  for (size_t i = 0; i < watches->size(); ++i) {
    const Watch& watch = (*watches)[i];
    polled[i].fd = static_cast<SOCKET>(watch.socket);
    polled[i].events =
        static_cast<SHORT>((watch.read ? POLLRDNORM : 0) | (watch.write ? POLLWRNORM : 0));
    polled[i].revents = 0;
  }
  for (;;) {
    if (stopRequested) return WaitResult::kStop;
    long wait = 0;
    if (!MillisecondsUntil(deadline, &wait)) return WaitResult::kTimeout;
    // With 250 ms left, the waits are 100, 100 and about 50 ms, with the stop flag tested before
    // each.
    const int ready = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()),
                              static_cast<INT>(wait < kStopCheck ? wait : kStopCheck));
    if (ready < 0) {
      // WSAPoll also fails when there are no sockets to watch; sleeping for the slice keeps the
      // loop from spinning while the deadline and the stop flag still count.
      Sleep(static_cast<DWORD>(wait < kStopCheck ? wait : kStopCheck));  // on the clock
      continue;
    }
    // Only the slice is known to be over; the top of the loop decides whether the deadline is too.
    if (ready == 0) continue;
    for (size_t i = 0; i < watches->size(); ++i) {
      (*watches)[i].ready = polled[i].revents != 0;
    }
    return WaitResult::kReady;
  }
}

}  // namespace tavrel::top
