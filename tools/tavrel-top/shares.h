// Each process's share of the processors as tavrel-top shows it, and the
// order of its rows. Portable and free of system calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tavrel-top/cpu_time.h"
#include "tools/tavrel-top/sample.h"

namespace tavrel::top {

// A read with its processes' growth since the read before it.
struct Reading {
  Sample sample;
  ReadGrowth growth;
  // The time the growth covers, which the shares are of, where it is not
  // the time between the two reads: the module's period, for a read that
  // found one new sample of the module's (cpu_time.h, module_period.h).
  std::optional<std::chrono::steady_clock::duration> period;

  std::chrono::steady_clock::duration Covered() const {
    return period.value_or(growth.interval);
  }
};

enum class ShareUnit {
  kProcessor,  // 100 is one processor busy, as top shows it
  kMachine,    // 100 is every processor busy, the module's own unit
};

enum class Order {
  kCpu,  // busiest first
  kPid,
};

// What the rows show: in which unit, in which order, and which of them.
struct RowChoice {
  ShareUnit unit = ShareUnit::kProcessor;
  Order order = Order::kCpu;
  std::string filter;       // only paths holding it (ASCII case ignored); "": all
  bool idleHidden = false;  // without the processes that used no time
};

struct RankedRow {
  const ProcessRow* row = nullptr;  // in the reading's sample
  std::optional<int64_t> share;     // tenths of a percent; none: not known yet
};

// The rows of a reading as chosen. By CPU: those that used processor time,
// by share, busiest first; then those that used none; then those whose
// share is not known yet. Ties, and every row in pid order, go by pid.
std::vector<RankedRow> RankRows(const Reading& reading, const RowChoice& choice);

// A share with one decimal, "12.3"; "-" for none.
std::string ShareText(std::optional<int64_t> tenths);

// Whether path holds filter, ASCII letters matched in either case (paths on
// Windows are), other text as it is. An empty filter is in every path.
bool PathHolds(std::string_view path, std::string_view filter);

}  // namespace tavrel::top
