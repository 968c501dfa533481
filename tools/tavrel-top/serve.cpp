// Portable.
#include "tools/tavrel-top/serve.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "tools/tavrel-top/http.h"
#include "tools/tavrel-top/metrics.h"
#include "tools/tavrel-top/net.h"
#include "tools/tavrel-top/terminal.h"
#include "tools/tavrel-top/top.h"

namespace tavrel::top {
namespace {

struct Connection {
  enum class State { kReading, kWriting, kLingering };

  Socket socket;
  State state = State::kReading;
  SteadyClock::time_point deadline;
  std::string received;
  std::string answer;
  size_t sent = 0;
};

// The answer to a whole request head.
std::string Answer(const Request& request, const std::optional<Sample>& latest,
                   uint32_t processors, size_t top) {
  if (request.path != "/metrics") return ErrorResponse(404);
  if (request.method != "GET") return ErrorResponse(405);
  const Exposition format = ChooseExposition(request.accept);
  return Response(200, ContentType(format), "",
                  MetricsText(latest ? &*latest : nullptr, processors, top, format));
}

// Moves a connection on as far as it goes without waiting; false once it is
// done with and is to be closed.
bool Advance(Connection& connection, const std::optional<Sample>& latest, uint32_t processors,
             size_t top, SteadyClock::time_point now) {
  char buffer[4096];
  if (connection.state == Connection::State::kReading) {
    for (;;) {
      const long count = Receive(connection.socket, buffer, sizeof buffer);
      if (count == kWouldBlock) return true;
      if (count <= 0) return false;  // closed or broken before a whole request
      connection.received.append(buffer, static_cast<size_t>(count));
      Request request;
      const HeadState state = ParseRequestHead(connection.received, &request);
      if (state == HeadState::kIncomplete) continue;
      connection.answer = state == HeadState::kComplete ? Answer(request, latest, processors, top)
                          : state == HeadState::kTooLarge ? ErrorResponse(431)
                                                          : ErrorResponse(400);
      connection.received.clear();
      connection.received.shrink_to_fit();
      connection.state = Connection::State::kWriting;
      break;
    }
  }
  if (connection.state == Connection::State::kWriting) {
    while (connection.sent < connection.answer.size()) {
      const long count = Send(connection.socket, connection.answer.data() + connection.sent,
                              connection.answer.size() - connection.sent);
      if (count == kWouldBlock) return true;
      if (count <= 0) return false;
      connection.sent += static_cast<size_t>(count);
    }
    ShutdownSending(connection.socket);
    connection.answer.clear();
    connection.answer.shrink_to_fit();
    connection.state = Connection::State::kLingering;
    connection.deadline = std::min(connection.deadline, now + kLingerTime);
  }
  for (;;) {  // lingering: until the client closes its side
    const long count = Receive(connection.socket, buffer, sizeof buffer);
    if (count == kWouldBlock) return true;
    if (count <= 0) return false;
  }
}

}  // namespace

int RunServe(const Options& options, const ModuleApi& module, uint32_t processors,
             std::string* error) {
  const Network network;
  if (!network.Ready(error)) return 1;
  Socket listener;
  std::string bound;
  if (!Listen(*options.listen, &listener, &bound, error)) return 1;
  if (module.Init() != 1) {
    *error = "the module's Init failed";
    return 1;
  }
  if (module.Start() != 1) {
    module.Uninit();
    *error = "the module's Start failed";
    return 1;
  }
  WriteOutput("tavrel-top: serving http://" + bound + "/metrics\n");

  std::optional<Sample> latest;
  FirstSample first;
  std::vector<Connection> connections;
  std::vector<Watch> watches;
  SteadyClock::time_point nextRead = SteadyClock::now() + kFirstRead;
  for (;;) {
    SteadyClock::time_point deadline = nextRead;
    watches.assign(1, Watch{listener.Id(), true, false, false});
    for (const Connection& connection : connections) {
      const bool writing = connection.state == Connection::State::kWriting;
      watches.push_back(Watch{connection.socket.Id(), !writing, writing, false});
      deadline = std::min(deadline, connection.deadline);
    }
    if (WaitForSockets(&watches, deadline) == WaitResult::kStop) break;
    const SteadyClock::time_point now = SteadyClock::now();

    if (now >= nextRead) {
      Sample sample = ReadSample(module, now);
      sample.processors = processors;
      if (first.Ready(sample)) latest = std::move(sample);
      // On the beat; after a pause the beat starts again from now.
      nextRead += kPeriod;
      if (nextRead <= now) nextRead = now + kPeriod;
    }

    // Those that were ready, then those whose time is up.
    size_t kept = 0;
    for (size_t i = 0; i < connections.size(); ++i) {
      Connection& connection = connections[i];
      const bool open =
          (!watches[i + 1].ready || Advance(connection, latest, processors, options.metricsTop, now)) &&
          now < connection.deadline;
      if (!open) continue;  // closed as it goes
      if (kept != i) connections[kept] = std::move(connection);
      ++kept;
    }
    connections.resize(kept);

    if (watches[0].ready) {
      for (Socket accepted = Accept(listener); accepted.IsOpen(); accepted = Accept(listener)) {
        if (connections.size() == kMaxConnections) connections.erase(connections.begin());
        Connection connection;
        connection.socket = std::move(accepted);
        connection.deadline = now + kConnectionTime;
        connections.push_back(std::move(connection));
        // It may have its request in already.
        if (!Advance(connections.back(), latest, processors, options.metricsTop, now)) {
          connections.pop_back();
        }
      }
    }
  }
  connections.clear();
  listener.Close();
  module.Stop();
  module.Uninit();
  return 0;
}

}  // namespace tavrel::top
