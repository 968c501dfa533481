// Portable.
#include "process/process_usage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "imagepath/bounded_string.h"
#include "imagepath/image_path.h"
#include "platform/scoped_handle.h"

namespace tavrel {
namespace {

// Far more processes than any system runs; bounds the enumeration's growth.
constexpr DWORD kMaxIds = DWORD(1) << 24;

uint64_t ToUint64(const FILETIME& time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// The process's share of all processors' time: ((t - last) * 100) /
// totalDelta in wrapping 64-bit arithmetic and signed division, low 32 bits.
uint32_t UsagePercent(int64_t time, int64_t lastTime, int64_t totalDelta) {
  const uint64_t scaled = (static_cast<uint64_t>(time) - static_cast<uint64_t>(lastTime)) * 100u;
  // Dividing the lowest value by -1 would trap; negating in unsigned
  // arithmetic gives the quotient the division stands for.
  const uint64_t quotient = totalDelta == -1
                                ? 0 - scaled
                                : static_cast<uint64_t>(static_cast<int64_t>(scaled) / totalDelta);
  return static_cast<uint32_t>(quotient);
}

// The snapshot's own copy of the table: the records, then one sort key per
// record, in one block.
class PrivateCopy {
 public:
  ~PrivateCopy() { ::operator delete(block_); }

  bool Reserve(size_t capacity) {
    if (capacity <= capacity_) return true;
    void* block = ::operator new(capacity * (sizeof(ProcessUsageRecord) + sizeof(uint64_t)),
                                 std::nothrow);
    if (block == nullptr) return false;
    ::operator delete(block_);
    block_ = block;
    capacity_ = capacity;
    return true;
  }
  size_t capacity() const { return capacity_; }
  ProcessUsageRecord* records() { return static_cast<ProcessUsageRecord*>(block_); }
  uint64_t* keys() { return reinterpret_cast<uint64_t*>(records() + capacity_); }

 private:
  void* block_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace

ProcessIdBuffer::~ProcessIdBuffer() { delete[] ids_; }

const DWORD* ProcessIdBuffer::Enumerate(DWORD (&firstAttempt)[kFirstAttemptIds], DWORD* count) {
  std::memset(firstAttempt, 0, sizeof firstAttempt);
  DWORD bytes = 0;
  if (!EnumProcesses(firstAttempt, sizeof firstAttempt, &bytes)) return nullptr;
  const DWORD* ids = firstAttempt;
  DWORD size = sizeof firstAttempt;
  // A full buffer may have cut the list short: the system returns no more
  // ids than fit and does not say how many there are.
  while (bytes == size && size / sizeof(DWORD) < kMaxIds) {
    // What earlier cycles needed, or else twice what was just too little.
    const DWORD lastIds = size / sizeof(DWORD);
    const DWORD wanted = capacity_ > lastIds ? capacity_ : lastIds * 2;
    if (wanted > capacity_) {
      auto* larger = new (std::nothrow) DWORD[wanted];
      if (larger == nullptr) break;  // the ids at hand serve this cycle
      delete[] ids_;
      ids_ = larger;
      capacity_ = wanted;
    }
    std::memset(ids_, 0, capacity_ * sizeof(DWORD));
    DWORD more = 0;
    if (!EnumProcesses(ids_, capacity_ * sizeof(DWORD), &more)) {
      // The first answer stands if it is still at hand.
      if (ids != firstAttempt) return nullptr;
      break;
    }
    ids = ids_;
    size = capacity_ * sizeof(DWORD);
    bytes = more;
  }
  *count = bytes / sizeof(DWORD);
  return ids;
}

void RefreshProcessTable(ProcessTable& table, ProcessIdBuffer& idBuffer) {
  DWORD firstAttempt[ProcessIdBuffer::kFirstAttemptIds];
  DWORD count = 0;
  const DWORD* ids = idBuffer.Enumerate(firstAttempt, &count);
  if (ids == nullptr || count == 0) return;

  WCHAR path[TAVREL_IMAGE_PATH_LENGTH];
  ProcessUsageRecord staging;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD processId = ids[i];
    // The table is searched again for every id: an id the system lists twice
    // finds the record its first occurrence appended.
    if (processId == 0 || table.Find(processId) != nullptr) continue;
    std::memset(path, 0, sizeof path);
    // Whatever the lookup leaves in the buffer is used, found or not.
    ResolveImagePath(processId, path, TAVREL_IMAGE_PATH_LENGTH);
    std::memset(&staging, 0, sizeof staging);
    staging.processId = processId;
    BoundedCopy(staging.imagePath, TAVREL_IMAGE_PATH_LENGTH, path);
    // Without memory the table stays whole; the next cycle tries again.
    if (!table.Append(staging)) return;
  }
}

void UpdateProcessUsage(ProcessTable& table, int64_t totalDelta) {
  for (ProcessEntry* entry = table.front(); entry != nullptr;) {
    ProcessUsageRecord& record = entry->record;
    // No handle is kept from one cycle to the next.
    ScopedKernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, record.processId));
    if (!process) {  // ended, or access refused
      entry = table.Remove(entry);
      continue;
    }
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) {
      entry = entry->next;  // keeps its record and its values
      continue;
    }
    // The id now belongs to a process created later: the one the record
    // described has ended. The next refresh adds the new one with its path.
    const uint64_t created = ToUint64(creation);
    if (entry->creationTimeKnown && created != entry->creationTime) {
      entry = table.Remove(entry);
      continue;
    }
    entry->creationTime = created;
    entry->creationTimeKnown = true;
    const auto time = static_cast<int64_t>(ToUint64(kernel) + ToUint64(user));
    // The first reading only stores the time.
    if (record.lastCpuTime != 0 && totalDelta != 0) {
      record.cpuUsage = UsagePercent(time, record.lastCpuTime, totalDelta);
    }
    record.lastCpuTime = time;
    entry = entry->next;
  }
}

int32_t SnapshotProcessUsage(CRITICAL_SECTION* lock, const ProcessTable& table,
                             ProcessUsageRecord** outArray, int32_t* outCount) {
  if (outArray == nullptr || outCount == nullptr) return 0;
  // The copy is sized before the lock is taken, so that the sampling thread
  // waits for nothing but the copying; should the table have grown past the
  // size, the copy is made larger and taken again.
  PrivateCopy copy;
  size_t capacity = table.CountHint();
  size_t count = 0;
  for (;;) {
    capacity += capacity / 8 + 16;
    if (!copy.Reserve(capacity)) return 0;
    CriticalSectionLock hold(lock);
    count = table.count();
    if (count > copy.capacity()) {
      capacity = count;
      continue;
    }
    ProcessUsageRecord* records = copy.records();
    for (const ProcessEntry* entry = table.front(); entry != nullptr; entry = entry->next) {
      std::memcpy(records++, &entry->record, sizeof(ProcessUsageRecord));
    }
    break;
  }
  if (count == 0) return 0;

  auto* array = static_cast<ProcessUsageRecord*>(
      ::operator new(count * sizeof(ProcessUsageRecord), std::nothrow));
  if (array == nullptr) return 0;
  *outCount = static_cast<int32_t>(count);
  *outArray = array;

  // Highest usage first, compared unsigned; the table position in the low
  // half makes every key unique, so ties keep table order.
  uint64_t* keys = copy.keys();
  const ProcessUsageRecord* records = copy.records();
  for (size_t i = 0; i < count; ++i) {
    keys[i] = static_cast<uint64_t>(~records[i].cpuUsage) << 32 | static_cast<uint32_t>(i);
  }
  std::sort(keys, keys + count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(&array[i], &records[keys[i] & 0xFFFFFFFFu], sizeof(ProcessUsageRecord));
  }
  return 1;
}

}  // namespace tavrel
