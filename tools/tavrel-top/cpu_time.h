// How much processor time each process used between two reads of the
// module's table, from the growth of its record's CPU time (kernel plus user
// time, 100-ns units), and its share of the processors over the time between
// the reads. Portable and free of system calls.
//
// A record is known only by its process id, and the system hands a freed id
// to a new process. The module drops a record once its id names a process
// created after it, and adds the new process at its next sample: reads of
// every sample find the id missing once, then read the new process for the
// first time. A read that spans both samples (one held up a second or more)
// finds the id with a new record, which another path or a time below the
// last one shows; a new process of the same path whose time is at or above
// the old one's cannot be told from the records, and shows the difference
// of the two processes' times as its growth.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/tavrel-top/sample.h"

namespace tavrel::top {

struct CpuTimeGrowth {
  enum class Status : uint8_t {
    kKnown,        // growth is the time used since the earlier read
    kFirstRead,    // the id was not in the earlier read (or there was none)
    kNoTime,       // the earlier read held no time for it (0), this one does
    // Another path than in the earlier read: the record was made again for
    // a new process, or the module looked its path up again (the process
    // started another program, or its path was found late).
    kPathChanged,
    kTimeFell,  // a time below the earlier read's: a record made again
  };
  Status status = Status::kFirstRead;
  int64_t growth = 0;  // 100-ns units; 0 unless kKnown
  // The id's time in the earlier read (0 when it held none, or the id was
  // not in it): what a process shown by another path had used, when that
  // path was looked up again for the same process.
  int64_t earlier = 0;

  bool Known() const { return status == Status::kKnown; }
};

struct ReadGrowth {
  // One for each process of the later read, in its order.
  std::vector<CpuTimeGrowth> processes;
  // The later read's time less the earlier's; zero without an earlier read.
  std::chrono::steady_clock::duration interval{};
  // Whether the table differs from the earlier read's at all: a process
  // came or went, or one's time or path changed. The module changes its
  // table only when it samples, so a read that differs in nothing most
  // likely came before the module's next sample (on a machine where
  // something runs each second, always).
  bool changed = true;
};

// The growth of every process of `later` since `earlier` (null: the first
// read, every process kFirstRead). Both are reads of the same module; each
// sample's `at` is the steady clock's time of its read. A time of 0 in both
// reads is a growth of 0: the module holds 0 for a process that has not run
// as for one it could not read yet, and neither has a figure to show. A
// time below 0 (no system gives one) counts as none.
ReadGrowth GrowthBetween(const Sample* earlier, const Sample& later);

// A known growth over an interval in tenths of a percent, rounded to the
// nearest: 1000 is one processor busy for the whole interval when
// `processors` is 1, all of them busy when it is their number. None when the
// growth is not known, the interval is not positive or processors is 0. Not
// clamped: a share above the processors' time is shown as computed.
std::optional<int64_t> ShareTenths(const CpuTimeGrowth& growth,
                                   std::chrono::steady_clock::duration interval,
                                   uint32_t processors);

}  // namespace tavrel::top
