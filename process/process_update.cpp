// Portable.
#include "process/process_usage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "text/bounded_string.h"
#include "imagepath/image_path.h"
#include "platform/scoped_handle.h"
#include "platform/win32_contract.h"

namespace tavrel {
namespace {

// Far more processes than any system runs; bounds the enumeration's growth.
constexpr DWORD kMaxIds = DWORD(1) << 24;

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

// A block from the global operator new, deleted unless handed on.
class Block {
 public:
  explicit Block(size_t bytes) : block_(bytes == 0 ? nullptr : ::operator new(bytes, std::nothrow)) {}
  ~Block() { ::operator delete(block_); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  void* get() const { return block_; }
  void* release() {
    void* block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  void* block_;
};

// A fresh block from the heap may not be backed by memory yet; touching one
// byte a page here takes the page faults before the lock is held, not while
// the sampling thread waits.
void TouchPages(void* block, size_t bytes) {
  constexpr size_t kPage = 4096;
  auto* bytesOf = static_cast<volatile unsigned char*>(block);
  for (size_t at = 0; at < bytes; at += kPage) bytesOf[at] = 0;
}

// Puts record i where keys say it goes (keys[j] holds, in its low half, the
// index of the record that belongs at j), moving each record once through
// one temporary. The high half of each key marks the places done.
void Permute(ProcessUsageRecord* records, uint64_t* keys, size_t count) {
  constexpr uint64_t kDone = uint64_t(1) << 63;
  for (size_t i = 0; i < count; ++i) keys[i] &= 0xFFFFFFFFu;
  for (size_t start = 0; start < count; ++start) {
    if ((keys[start] & kDone) != 0) continue;
    ProcessUsageRecord held;
    std::memcpy(&held, &records[start], sizeof held);
    size_t at = start;
    for (;;) {
      const size_t from = static_cast<size_t>(keys[at] & 0xFFFFFFFFu);
      keys[at] |= kDone;
      if (from == start) {
        std::memcpy(&records[at], &held, sizeof held);
        break;
      }
      std::memcpy(&records[at], &records[from], sizeof held);
      at = from;
    }
  }
}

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
    const uint64_t created = platform::FromFileTime(creation);
    if (entry->creationTimeKnown && created != entry->creationTime) {
      entry = table.Remove(entry);
      continue;
    }
    entry->creationTime = created;
    entry->creationTimeKnown = true;
    const auto time = static_cast<int64_t>(platform::FromFileTime(kernel) + platform::FromFileTime(user));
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
  // The host's array, exactly count records, and the sort keys are taken
  // before the lock, sized by the table's count as last published; should
  // the table have changed since, they are taken again at its size. The
  // count changes only during a sampling cycle, so this settles at once.
  size_t count = table.CountHint();
  for (;;) {
    Block array(count * sizeof(ProcessUsageRecord));
    Block keys(count * sizeof(uint64_t));
    if (count != 0 && (array.get() == nullptr || keys.get() == nullptr)) return 0;
    TouchPages(array.get(), count * sizeof(ProcessUsageRecord));
    auto* records = static_cast<ProcessUsageRecord*>(array.get());
    {
      // Nothing but one walk of the table, one copy of each record, under
      // the lock.
      CriticalSectionLock hold(lock);
      if (table.count() != count) {
        count = table.count();
        continue;
      }
      if (count == 0) return 0;
      ProcessUsageRecord* record = records;
      for (const ProcessEntry* entry = table.front(); entry != nullptr; entry = entry->next) {
        std::memcpy(record++, &entry->record, sizeof(ProcessUsageRecord));
      }
    }
    // Highest usage first, compared unsigned; the table position in the low
    // half makes every key unique, so ties keep table order.
    auto* sortKeys = static_cast<uint64_t*>(keys.get());
    for (size_t i = 0; i < count; ++i) {
      sortKeys[i] = static_cast<uint64_t>(~records[i].cpuUsage) << 32 | static_cast<uint32_t>(i);
    }
    std::sort(sortKeys, sortKeys + count);
    Permute(records, sortKeys, count);
    *outCount = static_cast<int32_t>(count);
    *outArray = static_cast<ProcessUsageRecord*>(array.release());
    return 1;
  }
}

}  // namespace tavrel
