// tavrel-top --listen: the figures served over HTTP for a metrics scraper.
// Portable, over net.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

#include "tools/tavrel-top/module.h"
#include "tools/tavrel-top/options.h"

namespace tavrel::top {

// A connection is closed this long after it came, whatever state it is in:
// a request that is too slow, or a reader that does not read its answer.
constexpr std::chrono::milliseconds kConnectionTime{5000};
// Once the answer is sent, what the client still sends is read and thrown
// away for at most this long, so that closing does not reset the connection
// under an answer the client has not read yet.
constexpr std::chrono::milliseconds kLingerTime{1000};
// What one turn of the server does at most, so that no client holds it: one
// read of at most this much from a connection that has its answer, and the
// connections accepted (a table's worth: a turn costs as much as its table
// anyway).
constexpr size_t kLingerReadPerTurn = 64 * 1024;
constexpr size_t kAcceptsPerTurn = 4096;

// A connection still without its whole request when watched this long
// after it came is late: a scraper sends its request at once (Prometheus
// does) or, to be answered within 1 s under a flood, within 100 ms; the rest
// is room for the server's own looks, which under Wine may see data a turn
// after it came.
constexpr std::chrono::milliseconds kLateAfter{250};
// The least time between two looks at the sockets: a busy server takes what
// came meanwhile in one turn, which costs as much as a turn for one.
constexpr std::chrono::milliseconds kTurnSpacing{5};
// How often late and lingering connections are watched for what they send.
constexpr std::chrono::milliseconds kSeldomWatch{250};

// A connection answered this long ago gives way before one still reading
// its request: it has its answer, and what its client may still send (a
// request's body, sent with the head) has come by then. A flood of requests
// answered and left open, at up to the table's capacity in this time (some
// 40,000 a second), then costs each of its own the slot it took.
constexpr std::chrono::milliseconds kLingerKept{100};
// A connection being answered whose client has taken nothing of its answer
// for this long gives way before one still reading: a scraper reads its
// answer as it comes.
constexpr std::chrono::milliseconds kStalledAfter{250};

// The connections a server holds, each list in the order its connections
// entered it (writing: in the order they last sent something): those still
// reading their request, those of them found late (watched while older than
// kLateAfter, and still without their request), those being answered, and
// those answered and lingering. Each connection's `since` is when it entered
// its list, or, while being answered, when it last sent something. When a
// connection comes to a full table, one gives way, in this order:
//   the oldest late one (none of them is a scraper);
//   the one answered longest ago, if that is kLingerKept ago (it has its
//     answer: a flood of requests answered costs each of its own the slot
//     it took);
//   the one being answered that sent nothing for kStalledAfter, the longest
//     stalled (a flood of requests whose answers are never read);
//   the oldest reading one (the likeliest to be idle: a flood of idle
//     connections costs each of its own the slot it took, while a scraper's
//     connection lives as long as the table holds that many newer ones);
//   the one answered longest ago (closing cuts only what it still sends).
// When every connection is being answered and none has stalled, the
// newcomer is refused.
template <typename Connection>
class ConnectionTable {
 public:
  using List = std::list<Connection>;
  using Clock = std::chrono::steady_clock;

  explicit ConnectionTable(size_t capacity) : capacity_(capacity) {}

  size_t size() const {
    return reading.size() + late.size() + writing.size() + lingering.size();
  }

  // Takes `connection` into `reading` at `now`, unless the table is full and
  // none gives way; the connection that gave way, or the refused newcomer,
  // comes back.
  std::optional<Connection> Admit(Connection&& connection, Clock::time_point now) {
    std::optional<Connection> out;
    if (size() >= capacity_) {
      const auto since = [](const List& list, Clock::time_point before) {
        return !list.empty() && list.front().since <= before;
      };
      List* yielding = !late.empty()                            ? &late
                       : since(lingering, now - kLingerKept)    ? &lingering
                       : since(writing, now - kStalledAfter)    ? &writing
                       : !reading.empty()                       ? &reading
                       : !lingering.empty()                     ? &lingering
                                                                : nullptr;
      if (yielding == nullptr) return std::move(connection);
      out.emplace(std::move(yielding->front()));
      yielding->pop_front();
    }
    connection.since = now;
    reading.push_back(std::move(connection));
    return out;
  }

  List reading;
  List late;
  List writing;
  List lingering;

 private:
  size_t capacity_;
};

// Listens on options.listen (printing the address it got on a line of its
// own), calls Init and Start, and answers requests on this thread alone
// until Ctrl-C or a signal to end (for the service, --service, only until
// RequestStop), then calls Stop and Uninit, also when a want of memory
// unwinds it (std::bad_alloc, for the caller to catch). The figures
// are read on the module's beat, as tavrel-top shows them, and each scrape
// gets the latest. 0 when stopped; 1, with the reason in *error, when the
// address cannot be listened on or the module fails to start.
// serving, if given, is called once the module runs and the address is
// listened on (instead of the line printed).
int RunServe(const Options& options, const ModuleApi& module, uint32_t processors,
             std::string* error, const std::function<void()>& serving = {});

}  // namespace tavrel::top
