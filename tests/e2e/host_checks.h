// Checks a host makes of what the module hands it. Portable.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "include/tavrel.h"
#include "tests/e2e/host.h"

namespace tavrel::host {

// Whether an array is what the host is promised: sorted by usage (unsigned)
// from the highest down, ids unique and not 0, every path terminated with
// only zeros after it.
inline ::testing::AssertionResult WellFormed(const ProcessUsageRecord* array, int32_t count) {
  std::set<uint32_t> ids;
  for (int32_t i = 0; i < count; ++i) {
    const ProcessUsageRecord& record = array[i];
    if (i > 0 && array[i - 1].cpuUsage < record.cpuUsage) {
      return ::testing::AssertionFailure() << "not sorted at " << i;
    }
    if (record.processId == 0 || !ids.insert(record.processId).second) {
      return ::testing::AssertionFailure() << "id " << record.processId << " at " << i;
    }
    if (record.reserved != 0) return ::testing::AssertionFailure() << "reserved at " << i;
    size_t length = 0;
    while (length < TAVREL_IMAGE_PATH_LENGTH && record.imagePath[length] != 0) ++length;
    if (length == TAVREL_IMAGE_PATH_LENGTH) {
      return ::testing::AssertionFailure() << "path not terminated at " << i;
    }
    for (size_t k = length; k < TAVREL_IMAGE_PATH_LENGTH; ++k) {
      if (record.imagePath[k] != 0) {
        return ::testing::AssertionFailure() << "text after the path's end at " << i;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// How long a test waits for the module's first table: its first cycle reads
// every process, which under valgrind on a loaded machine with thousands of
// processes takes many seconds.
constexpr int kFirstTableLimitMilliseconds = 60000;

// The array as a host gets it, freed through the module; empty when the
// module gives none.
inline std::vector<ProcessUsageRecord> TakeSnapshot(const Module& module) {
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  std::vector<ProcessUsageRecord> records;
  if (module.GetProcessUsage(&array, &count) == 1) {
    records.assign(array, array + count);
    module.FreeProcessUsage(array);
  }
  return records;
}

inline const ProcessUsageRecord* FindRecord(const std::vector<ProcessUsageRecord>& records,
                                            uint32_t id) {
  for (const auto& record : records) {
    if (record.processId == id) return &record;
  }
  return nullptr;
}

// The system's own figures at one instant, as a test reads them: all
// processors' time and the times of the processes a CycleWatch was given,
// in that order.
struct SystemReading {
  ProcessorsTime processors;
  std::vector<uint64_t> processes;
};

inline SystemReading ReadSystem(const std::vector<uint32_t>& processes) {
  SystemReading reading;
  for (uint32_t process : processes) reading.processes.push_back(ProcessTime(process));
  reading.processors = AllProcessorsTime();
  return reading;
}

// How much a counter of the system's that only grows grew between the
// module's two samples of a cycle: at least `low`, at most `high`.
struct Growth {
  uint64_t low = 0;
  uint64_t high = 0;
};

// One sampling cycle of the module, and the system's figures read at
// instants on either side of each of its two samples. The module's figures
// come from the system's counters at the samples, which a host cannot
// observe; between the readings on either side lies what they were. So a
// figure is checked against every value the counters can have had over the
// module's own window, and no tolerance is needed: the window is known as
// closely as the readings pin the samples (tens of milliseconds on a
// machine that gives the module's thread a processor when it wakes).
struct MeasuredCycle {
  std::vector<ProcessUsageRecord> previous;  // the array as the cycle before left it
  std::vector<ProcessUsageRecord> records;   // the array as this cycle left it
  int32_t cpuUsage = 0;                      // the CPU figure of this cycle
  // Read before and after the sample that began the cycle, and before and
  // after the one that ended it. A process's time as the module read it in
  // a cycle lies between the readings around that cycle's sample and the
  // end of its update.
  SystemReading startBefore, startAfter, endBefore, endAfter;

  template <typename Counter>
  Growth Between(Counter counter) const {
    return {counter(endBefore) - counter(startAfter), counter(endAfter) - counter(startBefore)};
  }
  Growth Total() const {
    return Between([](const SystemReading& reading) { return reading.processors.total; });
  }
  Growth Idle() const {
    return Between([](const SystemReading& reading) { return reading.processors.idle; });
  }
  Growth Busy() const {
    return Between([](const SystemReading& reading) {
      return reading.processors.total - reading.processors.idle;
    });
  }
  Growth Process(size_t index) const {
    return Between([index](const SystemReading& reading) { return reading.processes[index]; });
  }
};

// The module's sampling cycles as a host can see them. A process that runs
// without pause has a new lastCpuTime (its time as the module read it)
// after every cycle; the first array in which it changed is the cycle's.
// What pins the module's instants: a cycle's sample and update come before
// the first poll that shows it; its update ends after the last poll that
// still showed the cycle before; and the next sample comes a whole period
// after that end.
class CycleWatch {
 public:
  // `processes` are those whose times each reading of the system takes.
  CycleWatch(const Module& module, uint32_t busyProcess, std::vector<uint32_t> processes = {})
      : module_(module), busyProcess_(busyProcess), processes_(std::move(processes)) {}

  // The first array of the next cycle; empty when none came within the limit.
  std::vector<ProcessUsageRecord> Next(int limitMilliseconds = 5000) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMilliseconds);
    // No sample of the next cycle comes before this instant.
    const bool framed = last_.seen;
    const Clock::time_point nextSample = last_.unchangedAt + kPeriod - kWaitSlack;
    Observation next;
    bool first = true;
    int64_t before = 0;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (framed && now >= nextSample - kReadingAhead && now < nextSample) {
        SystemReading reading = ReadSystem(processes_);
        if (Clock::now() < nextSample) {
          next.before = std::move(reading);
          next.beforeKnown = true;
        }
      }
      const Clock::time_point pollStart = Clock::now();
      std::vector<ProcessUsageRecord> records = TakeSnapshot(module_);
      const ProcessUsageRecord* record = FindRecord(records, busyProcess_);
      const int64_t seen = record != nullptr ? record->lastCpuTime : -1;
      if (first) {
        before = seen;
        first = false;
      }
      if (seen == before) {
        next.unchangedAt = pollStart;
      } else if (seen != -1) {
        next.seenAt = Clock::now();
        int32_t usage[2] = {0, 0};
        next.cpuUsageKnown = module_.GetCpuMemoryUsage(usage) == 1 &&
                             Clock::now() < next.unchangedAt + kPeriod - kWaitSlack;
        next.cpuUsage = usage[0];
        next.after = ReadSystem(processes_);
        // The poll before showed the cycle seen last, and no two cycles end
        // closer together than a period.
        const ProcessUsageRecord* lastSeen = FindRecord(last_.records, busyProcess_);
        next.followsLast = framed && lastSeen != nullptr && lastSeen->lastCpuTime == before &&
                           next.seenAt < next.unchangedAt + kPeriod - kWaitSlack;
        next.records = std::move(records);
        next.seen = true;
        previous_ = std::move(last_);
        last_ = std::move(next);
        return last_.records;
      }
      if (Clock::now() >= deadline) return {};
      SleepMilliseconds(kPollMilliseconds);
    }
  }

  // Watches up to `cycles` cycles for one whose two samples the readings
  // frame, and gives it. False when none came: the readings of a test that
  // waits too long for a processor may miss the instants they must precede.
  bool Measure(MeasuredCycle* cycle, int cycles = 6) {
    for (int i = 0; i < cycles; ++i) {
      if (Next().empty()) return false;
      if (previous_.seen && previous_.beforeKnown && last_.beforeKnown && last_.followsLast &&
          last_.cpuUsageKnown) {
        cycle->previous = previous_.records;
        cycle->records = last_.records;
        cycle->cpuUsage = last_.cpuUsage;
        cycle->startBefore = previous_.before;
        cycle->startAfter = previous_.after;
        cycle->endBefore = last_.before;
        cycle->endAfter = last_.after;
        return true;
      }
    }
    return false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // The module's period; a timed wait may end up to a timer tick early.
  static constexpr std::chrono::milliseconds kPeriod{1000};
  static constexpr std::chrono::milliseconds kWaitSlack{25};
  // How long before the earliest instant of a sample the readings before it
  // begin; the last one before that instant is kept.
  static constexpr std::chrono::milliseconds kReadingAhead{250};
  static constexpr int kPollMilliseconds = 2;

  struct Observation {
    bool seen = false;
    std::vector<ProcessUsageRecord> records;
    Clock::time_point unchangedAt;  // the start of the last poll that showed the cycle before
    Clock::time_point seenAt;       // the end of the poll that showed this one
    int32_t cpuUsage = 0;
    bool cpuUsageKnown = false;  // read before the next cycle could have ended
    SystemReading before;        // read before this cycle's sample
    bool beforeKnown = false;
    SystemReading after;      // read after this cycle's update
    bool followsLast = false;  // the cycle right after the one seen before it
  };

  const Module& module_;
  uint32_t busyProcess_;
  std::vector<uint32_t> processes_;
  Observation previous_, last_;
};

// The module's memory figure against the system's own, read just before and
// just after it: memory that others take or free meanwhile is no fault.
inline ::testing::AssertionResult MemoryFigureAgrees(const Module& module, int tolerance) {
  const int before = MemoryLoadPercent();
  int32_t usage[2] = {-1, -1};
  if (module.GetCpuMemoryUsage(usage) != 1) return ::testing::AssertionFailure() << "no figure";
  const int after = MemoryLoadPercent();
  const int low = (before < after ? before : after) - tolerance;
  const int high = (before < after ? after : before) + tolerance;
  if (usage[1] >= low && usage[1] <= high) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "memory " << usage[1] << ", the system's " << before
                                       << " before and " << after << " after";
}

// Host threads that read both figures without pause until stopped, and
// count the arrays they got and everything not as promised.
class Readers {
 public:
  Readers(const Module& module, int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, &module] {
        while (!stop_.load(std::memory_order_relaxed)) {
          ProcessUsageRecord* array = nullptr;
          int32_t count = 0;
          if (module.GetProcessUsage(&array, &count) == 1) {
            if (count <= 0 || !WellFormed(array, count)) ++faults_;
            ::operator delete(array);  // as a host frees it
            ++arrays_;
          }
          int32_t usage[2] = {0, 0};
          if (module.GetCpuMemoryUsage(usage) != 1) ++faults_;
        }
      });
    }
  }
  ~Readers() { Join(); }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  void Join() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  long arrays() const { return arrays_.load(); }
  long faults() const { return faults_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> arrays_{0};
  std::atomic<long> faults_{0};
  std::vector<std::thread> threads_;
};

// A test suite that loads the module once, as a host does, and leaves no
// monitor behind any of its tests.
class ModuleHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    if (!LoadModule(&module, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());  // says what could not be loaded
      std::abort();
    }
  }
  static void TearDownTestSuite() { UnloadModule(); }
  void TearDown() override {
    module.Stop();
    module.Uninit();
  }

  static inline Module module;
};

}  // namespace tavrel::host
