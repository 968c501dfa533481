// Portable.
#include "tools/tavrel-top/serve.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "tools/tavrel-top/http.h"
#include "tools/tavrel-top/metrics.h"
#include "tools/tavrel-top/module.h"
#include "tools/tavrel-top/net.h"
#include "tools/tavrel-top/path_counters.h"
#include "tools/tavrel-top/self.h"
#include "tools/tavrel-top/terminal.h"
#include "tools/tavrel-top/rhythm.h"

namespace tavrel::top {
namespace {

using Answer = std::shared_ptr<const std::string>;

struct Connection {
  Socket socket;
  SteadyClock::time_point arrived;
  SteadyClock::time_point deadline;
  // When it entered its list of the table, or, while being answered, when
  // it last sent something.
  SteadyClock::time_point since;
  std::string received;
  Answer answer;
  size_t sent = 0;
};

using Table = ConnectionTable<Connection>;

// What a scrape is told of a read, and of tavrel-top itself now.
Exposed Exposure(const Sample* sample, const ReadGrowth* growth, uint32_t processors, size_t top,
                 std::vector<PathSeries> paths) {
  Exposed exposed = Expose(sample, growth, processors, top, std::move(paths));
  exposed.self = ReadSelfFigures();
  return exposed;
}

const char kIndexPage[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>tavrel-top</title></head>\n"
    "<body><h1>tavrel-top</h1>\n"
    "<p>How busy this machine is, for a metrics scraper: <a href=\"/metrics\">/metrics</a>.</p>\n"
    "</body></html>\n";

// The answers of one beat: each is made once, when first asked for, and
// shared by every connection that sends it.
class Answers {
 public:
  void Renew(Exposed exposed) {
    exposed_ = std::move(exposed);
    for (auto& answer : metrics_) answer.reset();
  }

  Answer For(const Request& request) {
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) return Fixed(405, head);
    if (request.path == "/") return Fixed(200, head);
    if (request.path != "/metrics") return Fixed(404, head);
    const Exposition format = ChooseExposition(request.accept);
    // A read's text made once for GET and HEAD alike, so that HEAD's length
    // is that of the body GET sends.
    Answer* pair = &metrics_[format == Exposition::kOpenMetrics ? 0 : 2];
    if (!pair[0]) {
      const std::string text = MetricsText(exposed_, format);
      pair[0] = std::make_shared<const std::string>(
          Response(200, ContentType(format), "", text, true));
      pair[1] = std::make_shared<const std::string>(
          Response(200, ContentType(format), "", text, false));
    }
    return pair[head ? 1 : 0];
  }

  // The answer to a head that is not a request: too large (431), of
  // another version of HTTP (505), or not HTTP (400).
  Answer Refusal(HeadState state) {
    return Fixed(state == HeadState::kTooLarge            ? 431
                 : state == HeadState::kVersionUnsupported ? 505
                                                           : 400,
                 false);
  }

 private:
  // An answer that never changes, made at the first request for it: the
  // index page (200) or an error.
  Answer Fixed(int status, bool head) {
    Answer& answer = fixed_[{status, head}];
    if (!answer) {
      answer = std::make_shared<const std::string>(
          status == 200 ? Response(200, "text/html; charset=utf-8", "", kIndexPage, !head)
                        : ErrorResponse(status, !head));
    }
    return answer;
  }

  Exposed exposed_;
  Answer metrics_[4];
  std::map<std::pair<int, bool>, Answer> fixed_;
};

// What a turn did with a connection.
enum class Step { kStay, kToWriting, kToLingering, kDone };

// Reads what a connection has sent, once a turn: a ready connection's one
// read never waits (under Wine every call is a round trip to its server, so
// no turn asks twice what a watch told), and a client that sends without end
// waits for the next turn like every other. The answer once its request head
// is whole.
Step Read(Connection& connection, Answers& answers) {
  char buffer[4096];
  const long count = Receive(connection.socket, buffer, sizeof buffer);
  if (count == kWouldBlock) return Step::kStay;
  if (count <= 0) return Step::kDone;  // closed or broken before a whole request
  connection.received.append(buffer, static_cast<size_t>(count));
  Request request;
  const HeadState state = ParseRequestHead(connection.received, &request);
  if (state == HeadState::kIncomplete) return Step::kStay;
  connection.answer =
      state == HeadState::kComplete ? answers.For(request) : answers.Refusal(state);
  connection.received.clear();
  connection.received.shrink_to_fit();
  StartSending(connection.socket);
  return Step::kToWriting;
}

// Sends what the socket takes of the answer, and shuts the sending side once
// it is all sent.
Step Write(Connection& connection) {
  const std::string& answer = *connection.answer;
  while (connection.sent < answer.size()) {
    const long count = Send(connection.socket, answer.data() + connection.sent,
                            answer.size() - connection.sent);
    if (count == kWouldBlock) return Step::kStay;
    if (count <= 0) return Step::kDone;
    connection.sent += static_cast<size_t>(count);
  }
  ShutdownSending(connection.socket);
  connection.answer.reset();
  return Step::kToLingering;
}

// Reads and drops what the client still sends, once a turn, until it
// closes its side.
Step Linger(Connection& connection) {
  static char buffer[kLingerReadPerTurn];
  const long count = Receive(connection.socket, buffer, sizeof buffer);
  return count == kWouldBlock || count > 0 ? Step::kStay : Step::kDone;
}

// The server's state between turns, and its turns.
class Server {
 public:
  Server(const Options& options, const ModuleApi& module, uint32_t processors, Listener& listener)
      : options_(options), module_(module), processors_(processors), listener_(listener),
        connections_(listener.Capacity()), counters_(options.metricsPaths) {
    answers_.Renew(Exposure(nullptr, nullptr, processors_, options_.metricsTop, {}));
  }

  ~Server() {
    // Ended by the listener's threads on Windows, not one by one here.
    for (Table::List* list : Lists()) {
      for (Connection& connection : *list) listener_.Discard(std::move(connection.socket));
    }
  }

  // One look at every socket, and what it finds done; false once a stop was
  // requested.
  bool Turn() {
    const SteadyClock::time_point deadline = Watches();
    const SteadyClock::time_point watchedFrom = SteadyClock::now();
    if (WaitForSockets(&watches_, deadline, lastLook_ + kTurnSpacing) == WaitResult::kStop) {
      return false;
    }
    const SteadyClock::time_point now = SteadyClock::now();
    lastLook_ = now;
    if (now >= beat_.next()) ReadModule(now);
    for (size_t i = 0; i < watched_.size(); ++i) {
      Advance(watched_[i], watches_[i + 1], now, watchedFrom);
    }
    const bool accepting = watches_[0].ready || acceptNow_;
    acceptNow_ = false;
    if (accepting) AcceptWaiting(now);
    return true;
  }

 private:
  using Place = std::pair<Table::List*, Table::List::iterator>;

  std::array<Table::List*, 4> Lists() {
    return {&connections_.reading, &connections_.late, &connections_.writing,
            &connections_.lingering};
  }

  // The watches of this turn, the listener's first; the deadline of its wait.
  SteadyClock::time_point Watches() {
    const SteadyClock::time_point now = SteadyClock::now();
    SteadyClock::time_point deadline = acceptNow_ ? now : beat_.next();
    if (listener_.Id() == Socket::kNone) deadline = std::min(deadline, now + kPeriod / 10);
    // Late and lingering connections are watched only now and then: under a
    // flood they are most of the table, and a watch costs under Wine for
    // each socket; neither has anything a scraper waits for.
    const bool watchSeldom = now >= seldomWatched_ + kSeldomWatch;
    if (watchSeldom) seldomWatched_ = now;
    if (!connections_.late.empty() || !connections_.lingering.empty()) {
      deadline = std::min(deadline, seldomWatched_ + kSeldomWatch);
    }
    watches_.assign(1, Watch{listener_.Id(), true, false});
    watched_.clear();
    for (Table::List* list : Lists()) {
      const bool writing = list == &connections_.writing;
      const bool unwatched =
          (list == &connections_.late || list == &connections_.lingering) && !watchSeldom;
      for (auto at = list->begin(); at != list->end(); ++at) {
        watches_.push_back(Watch{unwatched ? Socket::kNone : at->socket.Id(), !writing, writing});
        watched_.emplace_back(list, at);
        deadline = std::min(deadline, at->deadline);
      }
    }
    return deadline;
  }

  // The module's figures, on its beat. A read that finds the table as the
  // one before most likely came before the module's next sample (its period
  // is a second and its cycle's work): it is read again half a period
  // later, once, rather than taken as a second in which nothing ran.
  void ReadModule(SteadyClock::time_point now) {
    Sample sample = ReadSample(module_, now);
    sample.processors = processors_;
    ReadGrowth growth = GrowthBetween(previous_ ? &*previous_ : nullptr, sample);
    if (!beat_.Read(now, !growth.changed)) {
      counters_.Add(sample, growth);
      const bool shown = first_.Ready(sample);
      previous_ = std::move(sample);
      answers_.Renew(Exposure(shown ? &*previous_ : nullptr, &growth, processors_,
                              options_.metricsTop, counters_.Series()));
    }
  }

  // Moves a connection on as far as it goes without waiting, if it was
  // ready; closes it once it is done with or its time is up.
  void Advance(Place place, const Watch& watch, SteadyClock::time_point now,
               SteadyClock::time_point watchedFrom) {
    Table::List*& list = place.first;
    Connection& connection = *place.second;
    const bool writing = list == &connections_.writing;
    Step step = Step::kStay;
    if (watch.broken && !writing) {
      step = Step::kDone;  // nothing more to read: no call needed to learn it
    } else if (watch.ready) {
      const size_t sent = connection.sent;
      step = writing ? Write(connection)
             : list == &connections_.lingering ? Linger(connection)
                                                : Read(connection, answers_);
      // The connections being answered in the order they last sent.
      if (writing && step == Step::kStay && connection.sent != sent) {
        Move(place, connections_.writing, now);
      }
    }
    // Watched while a scraper would have sent its request, and still without it.
    if (step == Step::kStay && list == &connections_.reading &&
        watchedFrom >= connection.arrived + kLateAfter) {
      Move(place, connections_.late, now);
    }
    if (step == Step::kToWriting) {
      Move(place, connections_.writing, now);
      step = Write(connection);
    }
    if (step == Step::kToLingering) {
      Move(place, connections_.lingering, now);
      connection.deadline = std::min(connection.deadline, now + kLingerTime);
    }
    if (step == Step::kDone || now >= connection.deadline) {
      listener_.Discard(std::move(connection.socket));
      list->erase(place.second);
    }
  }

  // Moves a connection to the end of a list (its own, or another) at
  // `now`; *place follows it.
  static void Move(Place& place, Table::List& to, SteadyClock::time_point now) {
    to.splice(to.end(), *place.first, place.second);
    place.first = &to;
    place.second->since = now;
  }

  // The connections that came, up to kAcceptsPerTurn; each is read once it
  // has sent something (a scraper's request comes after the connection, so
  // a read now would mostly find nothing).
  void AcceptWaiting(SteadyClock::time_point now) {
    for (size_t accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
      Socket socket = listener_.Accept();
      if (!socket.IsOpen()) return;
      Connection connection;
      connection.socket = std::move(socket);
      connection.arrived = now;
      connection.deadline = now + kConnectionTime;
      std::optional<Connection> dropped = connections_.Admit(std::move(connection), now);
      if (dropped) listener_.Discard(std::move(dropped->socket));
    }
    acceptNow_ = true;  // more may wait
  }

  const Options& options_;
  const ModuleApi& module_;
  const uint32_t processors_;
  Listener& listener_;
  Table connections_;
  Answers answers_;
  PathCounters counters_;
  std::optional<Sample> previous_;  // the last read taken
  FirstSample first_;
  std::vector<Watch> watches_;
  std::vector<Place> watched_;  // the place of each watch after the listener's
  bool acceptNow_ = false;      // the last turn left connections waiting
  SteadyClock::time_point seldomWatched_{};
  SteadyClock::time_point lastLook_{};
  ReadBeat beat_{SteadyClock::now()};
};

}  // namespace

int RunServe(const Options& options, const ModuleApi& module, uint32_t processors,
             std::string* error, const std::function<void()>& serving) {
  // A service is stopped by its service manager alone: a user's logoff
  // must not end it.
  const Network network(options.service != Options::Service::kRun);
  if (!network.Ready(error)) return 1;
  Listener listener;
  std::string bound;
  if (!listener.Open(*options.listen, &bound, error)) return 1;
  RunningModule running(module);
  if (!running.Start(error)) return 1;
  if (serving) {
    serving();
  } else {
    WriteOutput("tavrel-top: serving http://" + bound + "/metrics\n");
  }
  {
    Server server(options, module, processors, listener);
    while (server.Turn()) {
    }
  }
  return 0;
}

}  // namespace tavrel::top
