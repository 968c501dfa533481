// Portable.
#include "monitor/processor_query.h"

#include <cstring>
#include <new>

namespace tavrel {
namespace {

constexpr WORD kAllProcessorGroups = 0xFFFF;
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004u);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003u);

// Windows 11 22H2 and 23H2; 24H2 (26100) reports the idle time right again.
constexpr DWORD kFirstBuildWithWrongIdleTime = 22621;
constexpr DWORD kFirstBuildWithRightIdleTimeAgain = 26100;

// One query of a processor class: of the calling thread's group through the
// plain entry point, or of `group` through the Ex entry point.
NTSTATUS QueryClass(NtQuerySystemInformationFunction queryInfo,
                    const ProcessorQueryBinding& binding, WORD group, ULONG informationClass,
                    void* information, ULONG length, ULONG* returnLength) {
  if (binding.queryInfoEx == nullptr) {
    return queryInfo(informationClass, information, length, returnLength);
  }
  return binding.queryInfoEx(informationClass, &group, sizeof group, information, length,
                             returnLength);
}

}  // namespace

ProcessorQueryBinding BindProcessorQuery(HMODULE ntdll) {
  ProcessorQueryBinding binding;
  // GetVersion reports 6.2 to a host without a compatibility manifest; the
  // native call reports the real version.
  auto getVersion = EntryPoints::HeldRtlGetVersion(ntdll);
  if (getVersion != nullptr) {
    RTL_OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (getVersion(&version) >= 0 && version.dwMajorVersion == 10) {
      binding.idleFromIdleInformation = version.dwBuildNumber >= kFirstBuildWithWrongIdleTime &&
                                        version.dwBuildNumber < kFirstBuildWithRightIdleTimeAgain;
    }
  }
  auto groupCount = EntryPoints::LookUpGetActiveProcessorGroupCount();
  const WORD groups = groupCount == nullptr ? 1 : groupCount();
  if (groups > 1) {
    auto queryInfoEx = EntryPoints::HeldNtQuerySystemInformationEx(ntdll);
    if (queryInfoEx != nullptr) {
      binding.queryInfoEx = queryInfoEx;
      binding.groupCount = groups;
    }
  }
  return binding;
}

int32_t CountProcessors() {
  SYSTEM_INFO systemInfo;
  GetSystemInfo(&systemInfo);
  DWORD processors = systemInfo.dwNumberOfProcessors;
  // A 32-bit process is told at most 32 by GetSystemInfo; the native
  // information tells the processors of the group, the group functions
  // those of every group.
  SYSTEM_INFO nativeInfo;
  GetNativeSystemInfo(&nativeInfo);
  if (nativeInfo.dwNumberOfProcessors > processors) processors = nativeInfo.dwNumberOfProcessors;
  auto activeCount = EntryPoints::LookUpGetActiveProcessorCount();
  if (activeCount != nullptr) {
    const DWORD all = activeCount(kAllProcessorGroups);
    if (all > processors) processors = all;
  }
  return processors > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(processors);
}

ProcessorQueryBuffer::~ProcessorQueryBuffer() {
  delete[] heapRecords_;
  delete[] heapIdleRecords_;
}

void ProcessorQueryBuffer::Prepare(int processors, bool withIdle) {
  const int wanted = processors > learned_ ? processors : learned_;
  if (wanted > kInlineRecords && wanted > heapCapacity_) {
    auto* grown = new (std::nothrow) SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION[wanted];
    if (grown != nullptr) {
      delete[] heapRecords_;
      heapRecords_ = grown;
      heapCapacity_ = wanted;
    }
  }
  // The idle records are as many as the performance records.
  if (withIdle && heapRecords_ != nullptr && heapIdleCapacity_ < heapCapacity_) {
    auto* grown = new (std::nothrow) ProcessorIdleRecord[heapCapacity_];
    if (grown != nullptr) {
      delete[] heapIdleRecords_;
      heapIdleRecords_ = grown;
      heapIdleCapacity_ = heapCapacity_;
    }
  }
  const bool heap = wanted > kInlineRecords && heapRecords_ != nullptr &&
                    (!withIdle || heapIdleCapacity_ == heapCapacity_);
  records_ = heap ? heapRecords_ : inlineRecords_;
  idleRecords_ = heap && withIdle ? heapIdleRecords_ : inlineIdleRecords_;
  capacity_ = heap ? heapCapacity_ : kInlineRecords;
}

void ProcessorQueryBuffer::ZeroRecords() {
  std::memset(static_cast<void*>(records_), 0, length());
}

void ProcessorQueryBuffer::ZeroIdleRecords() {
  std::memset(static_cast<void*>(idleRecords_), 0,
              static_cast<size_t>(capacity_) * sizeof(ProcessorIdleRecord));
}

ProcessorBaseline::~ProcessorBaseline() {
  delete[] heapReadings_[0];
  delete[] heapReadings_[1];
}

bool ProcessorBaseline::Begin(int groups, int perGroup) {
  const size_t wanted = static_cast<size_t>(groups) * static_cast<size_t>(perGroup);
  if (wanted > capacity_) {
    Reading* previous = new (std::nothrow) Reading[wanted];
    Reading* next = new (std::nothrow) Reading[wanted];
    if (previous == nullptr || next == nullptr) {
      delete[] previous;
      delete[] next;
      return false;
    }
    std::memcpy(static_cast<void*>(previous), previous_,
                static_cast<size_t>(previousGroups_) * static_cast<size_t>(previousPerGroup_) *
                    sizeof(Reading));
    Reading* const oldPrevious = heapReadings_[0];
    Reading* const oldNext = heapReadings_[1];
    heapReadings_[0] = previous_ = previous;
    heapReadings_[1] = next_ = next;
    capacity_ = wanted;
    delete[] oldPrevious;
    delete[] oldNext;
  }
  groups_ = groups;
  perGroup_ = perGroup;
  sampleRead_ = false;
  sampleTotal_ = 0;
  sampleIdle_ = 0;
  return true;
}

void ProcessorBaseline::Add(int group, int index, uint64_t idleTime, uint64_t kernelTime,
                            uint64_t userTime, bool holdIdleToKernel) {
  Reading before = {0, 0, 0};
  if (group < previousGroups_ && index < previousPerGroup_) {
    before = previous_[group * previousPerGroup_ + index];
  }
  next_[group * perGroup_ + index] = Reading{idleTime, kernelTime, userTime};
  if ((idleTime | kernelTime | userTime) == 0) return;
  sampleRead_ = true;
  if (sampled_ && (before.idle | before.kernel | before.user) == 0) return;
  // A counter below its baseline (Linux: a processor that went offline and
  // came back between the samples may read less idle time than before) is
  // no growth: the reading only lays the baseline, as for one that appears.
  if (idleTime < before.idle || kernelTime < before.kernel || userTime < before.user) return;
  uint64_t idleGrowth = idleTime - before.idle;
  const uint64_t kernelGrowth = kernelTime - before.kernel;
  if (holdIdleToKernel && idleGrowth > kernelGrowth) idleGrowth = kernelGrowth;
  sampleTotal_ += kernelGrowth + (userTime - before.user);
  sampleIdle_ += idleGrowth;
}

void ProcessorBaseline::Commit(uint64_t* total, uint64_t* idle) {
  totalTime_ += sampleTotal_;
  idleTime_ += sampleIdle_;
  sampled_ = sampled_ || sampleRead_;
  Reading* const previous = previous_;
  previous_ = next_;
  next_ = previous;
  previousGroups_ = groups_;
  previousPerGroup_ = perGroup_;
  *total = totalTime_;
  *idle = idleTime_;
}

bool QueryProcessorTimes(NtQuerySystemInformationFunction queryInfo,
                         const ProcessorQueryBinding& binding, int processors,
                         ProcessorQueryBuffer& buffer, ProcessorBaseline& baseline,
                         uint64_t* total, uint64_t* idle) {
  *total = 0;
  *idle = 0;
  const bool withIdle = binding.idleFromIdleInformation;
  buffer.Prepare(processors, withIdle);
  const WORD groups = binding.queryInfoEx == nullptr ? 1 : binding.groupCount;
  if (!baseline.Begin(groups, buffer.capacity())) return false;
  bool idleRecords = withIdle;
  for (WORD group = 0; group < groups; ++group) {
    buffer.ZeroRecords();
    const NTSTATUS status = QueryClass(queryInfo, binding, group,
                                       SystemProcessorPerformanceInformation, buffer.records(),
                                       buffer.length(), nullptr);
    if (status < 0) {
      if (status == kStatusInfoLengthMismatch || status == kStatusBufferTooSmall) {
        // The system has more processors than the buffer has room for (one
        // came online, or the count at Start saw too few): make room for
        // what the query says it needs and for a fresh count.
        ULONG needed = 0;
        QueryClass(queryInfo, binding, group, SystemProcessorPerformanceInformation, nullptr, 0,
                   &needed);
        buffer.Learn(static_cast<int>(needed / ProcessorQueryBuffer::kRecordSize));
        buffer.Learn(CountProcessors());
      }
      return false;
    }
    if (idleRecords) {
      // Right after the performance records, so that both tell one moment.
      buffer.ZeroIdleRecords();
      const NTSTATUS idleStatus =
          QueryClass(queryInfo, binding, group, kSystemProcessorIdleInformation,
                     buffer.idleRecords(), buffer.length(), nullptr);
      if (idleStatus == kStatusInvalidInfoClass) {
        // The system has no idle records (Wine): the performance records'
        // idle time is the only one it tells, in this sample and every other.
        idleRecords = false;
      } else if (idleStatus < 0) {
        return false;  // a failed sample: no delta mixes the two idle times
      }
    }
    const SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION* records = buffer.records();
    const ProcessorIdleRecord* idleTimes = buffer.idleRecords();
    for (int i = 0; i < buffer.capacity(); ++i) {
      const uint64_t idleTime = idleRecords ? idleTimes[i].IdleTime
                                            : static_cast<uint64_t>(records[i].IdleTime.QuadPart);
      baseline.Add(group, i, idleTime, static_cast<uint64_t>(records[i].KernelTime.QuadPart),
                   static_cast<uint64_t>(records[i].UserTime.QuadPart), idleRecords);
    }
  }
  baseline.Commit(total, idle);
  return true;
}

}  // namespace tavrel
