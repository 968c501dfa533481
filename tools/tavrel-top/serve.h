// tavrel-top --listen: the figures served over HTTP for a metrics scraper.
// Portable, over net.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/tavrel-top/module.h"
#include "tools/tavrel-top/options.h"

namespace tavrel::top {

// Connections served at once; a new one beyond them closes the oldest,
// which is the likeliest to have stalled.
constexpr size_t kMaxConnections = 32;
// A connection is closed this long after it came, whatever state it is in:
// a request that is too slow, or a reader that does not read its answer.
constexpr std::chrono::milliseconds kConnectionTime{5000};
// Once the answer is sent, what the client still sends is read and thrown
// away for at most this long, so that closing does not reset the connection
// under an answer the client has not read yet.
constexpr std::chrono::milliseconds kLingerTime{1000};

// Listens on options.listen (printing the address it got on a line of its
// own), calls Init and Start, and answers requests on this thread alone
// until Ctrl-C or a signal to end, then calls Stop and Uninit. The figures
// are read on the module's beat, as tavrel-top shows them, and each scrape
// gets the latest. 0 when stopped; 1, with the reason in *error, when the
// address cannot be listened on or the module fails to start.
int RunServe(const Options& options, const ModuleApi& module, uint32_t processors,
             std::string* error);

}  // namespace tavrel::top
