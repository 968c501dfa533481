// The processor query of the sampling thread: which Windows it runs on, how
// many processors and processor groups the machine has, and the summed times
// of every processor, whatever the group and whatever the bitness of the
// process. Portable.
//
// Three faults of the system are mended here:
// - Windows 11 22H2 and 23H2 (builds 22621 up to 26100) report a far too
//   large IdleTime in SystemProcessorPerformanceInformation; there the idle
//   time comes from SystemProcessorIdleInformation, queried right after.
//   Every delta compares idle times of one source: a sample whose idle query
//   fails is a failed sample, and only a system without the idle records
//   takes the performance records' idle time, in every sample. The idle
//   records tell the exact time while the kernel time of these builds grows
//   in whole timer ticks, so each processor's idle growth is held to its
//   kernel growth, which includes it: the figure never counts more idle time
//   than the processors' kernel time shows.
// - On a machine of more than one processor group the plain query answers
//   only for the group of the calling thread; there each group is queried
//   through NtQuerySystemInformationEx and every group's records are summed.
// - A 32-bit process is told at most 32 processors by GetSystemInfo, while
//   the query answers for all of them; the count comes from sources that see
//   every processor, and a length-mismatch answer grows the buffer.
//
// A processor can come online while sampling runs (and, on Linux, go
// offline), so each delta is taken over the processors read in both of its
// samples: one that comes online is counted from its second reading, the
// first only laying its baseline, and one that goes offline takes nothing
// away. One that went offline and came back between two samples may read
// less than before: that reading, too, only lays its baseline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entrypoints/entry_points.h"
#include "win32/win32.h"

namespace tavrel {

using EntryPoints::NtQuerySystemInformationExFunction;
using EntryPoints::NtQuerySystemInformationFunction;

constexpr ULONG kSystemProcessorIdleInformation = 42;

// One record per processor of SystemProcessorIdleInformation; only IdleTime
// (100-ns units) is read.
struct ProcessorIdleRecord {
  ULONGLONG IdleTime;
  ULONGLONG C1Time, C2Time, C3Time;
  ULONG C1Transitions, C2Transitions, C3Transitions;
  ULONG Padding;
};
static_assert(sizeof(ProcessorIdleRecord) == 48, "processor idle record");

// What Start finds out once, while no sampling thread runs.
struct ProcessorQueryBinding {
  // Set only on a machine of more than one active processor group, where
  // the group functions and this entry point are all present.
  NtQuerySystemInformationExFunction queryInfoEx = nullptr;
  WORD groupCount = 1;
  // The build's processor performance records have a wrong IdleTime.
  bool idleFromIdleInformation = false;
};

// Binds the entry points of `ntdll` (RtlGetVersion and
// NtQuerySystemInformationEx) and reads the version and the groups. Missing
// entry points leave the plain query of the processor records.
ProcessorQueryBinding BindProcessorQuery(HMODULE ntdll);

// Logical processors of the whole machine: the active count over every
// group where the system tells it, else the native system information;
// never fewer than GetSystemInfo reports.
int32_t CountProcessors();

// Working storage of the processor query: room for one record per processor
// of each class used, never fewer than 32 (1536 bytes each, kept inline so
// that a machine of up to 32 processors allocates nothing). A larger machine
// gets larger blocks once; they are kept for the life of the sampling thread
// and grow only when the system shows that it has more processors.
class ProcessorQueryBuffer {
 public:
  static constexpr int kInlineRecords = 32;
  static constexpr ULONG kRecordSize = sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION);

  ProcessorQueryBuffer() = default;
  ~ProcessorQueryBuffer();
  ProcessorQueryBuffer(const ProcessorQueryBuffer&) = delete;
  ProcessorQueryBuffer& operator=(const ProcessorQueryBuffer&) = delete;

  // Makes room for `processors` records (or more, once the system has shown
  // it has more) of the performance class, and of the idle class too when
  // `withIdle`. If larger blocks cannot be had, the inline records serve and
  // the next call tries again. Every record there is room for is read: one
  // the system leaves unfilled is no processor.
  void Prepare(int processors, bool withIdle);
  // A length-mismatch answer showed that the system has `processors`.
  void Learn(int processors) {
    if (processors > learned_) learned_ = processors;
  }
  // Zero-fills the records, so that a record the system leaves unfilled adds
  // nothing to the sums.
  void ZeroRecords();
  void ZeroIdleRecords();

  SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION* records() { return records_; }
  ProcessorIdleRecord* idleRecords() { return idleRecords_; }
  int capacity() const { return capacity_; }
  ULONG length() const { return static_cast<ULONG>(capacity_) * kRecordSize; }

 private:
  SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION inlineRecords_[kInlineRecords];
  ProcessorIdleRecord inlineIdleRecords_[kInlineRecords];
  SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION* heapRecords_ = nullptr;
  ProcessorIdleRecord* heapIdleRecords_ = nullptr;
  int heapCapacity_ = 0;
  int heapIdleCapacity_ = 0;
  int learned_ = 0;
  SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION* records_ = inlineRecords_;
  ProcessorIdleRecord* idleRecords_ = inlineIdleRecords_;
  int capacity_ = kInlineRecords;
};

static_assert(sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION) == 48, "processor record");
static_assert(ProcessorQueryBuffer::kInlineRecords * sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION) ==
                  1536,
              "the query buffer for up to 32 processors is 1536 bytes");

// The sampling baseline of each processor: its times at the last good
// sample, and the sums the good samples gave, which grow by each sample's
// growth over the processors read in both. A record whose times are all 0
// is one the system left unfilled: no processor. The first good sample is
// taken whole; after it, a record that was unfilled (a processor coming
// online) only lays its baseline, and so does one with a counter below its
// baseline (a processor back from offline, reading from a new start); one
// that is unfilled now (a processor gone offline) adds nothing. It lives as long as the baseline it belongs
// to, across sampling threads. Room for 32 processors is kept inline; a
// larger machine gets larger blocks once.
class ProcessorBaseline {
 public:
  ProcessorBaseline() = default;
  ~ProcessorBaseline();
  ProcessorBaseline(const ProcessorBaseline&) = delete;
  ProcessorBaseline& operator=(const ProcessorBaseline&) = delete;

  // Makes room for a sample of `groups` groups of `perGroup` records each;
  // false when the room cannot be had, and nothing changes.
  bool Begin(int groups, int perGroup);
  // Record `index` of `group` in the sample begun, in 100-ns units; kernel
  // time includes idle time. With `holdIdleToKernel`, the record's idle
  // growth counts no more than its kernel growth.
  void Add(int group, int index, uint64_t idleTime, uint64_t kernelTime, uint64_t userTime,
           bool holdIdleToKernel);
  // The sample becomes the baseline; its summed kernel-plus-user and idle
  // times, as the good samples have grown them.
  void Commit(uint64_t* total, uint64_t* idle);

 private:
  struct Reading {
    uint64_t idle;
    uint64_t kernel;
    uint64_t user;
  };
  static constexpr int kInlineReadings = 32;

  Reading inlineReadings_[2][kInlineReadings] = {};
  Reading* heapReadings_[2] = {nullptr, nullptr};
  size_t capacity_ = kInlineReadings;
  Reading* previous_ = inlineReadings_[0];
  Reading* next_ = inlineReadings_[1];
  int previousGroups_ = 0;
  int previousPerGroup_ = 0;
  int groups_ = 0;
  int perGroup_ = 0;
  bool sampled_ = false;  // a good sample read a processor
  bool sampleRead_ = false;
  uint64_t sampleTotal_ = 0;
  uint64_t sampleIdle_ = 0;
  uint64_t totalTime_ = 0;
  uint64_t idleTime_ = 0;
};

// Summed kernel-plus-user and idle times of every processor, 100-ns units,
// as `baseline` grows them; false, both outputs 0, on failure. A
// length-mismatch answer fails the sample and makes the buffer ready for the
// processors the system now has, so that the next sample succeeds. A good
// sample becomes `baseline`, and the caller's new baseline.
bool QueryProcessorTimes(NtQuerySystemInformationFunction queryInfo,
                         const ProcessorQueryBinding& binding, int processors,
                         ProcessorQueryBuffer& buffer, ProcessorBaseline& baseline,
                         uint64_t* total, uint64_t* idle);

}  // namespace tavrel
