// Portable.
#include "process/process_snapshot.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tavrel {
namespace {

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

ProcessSnapshot::~ProcessSnapshot() {
  ::operator delete(array_);
  ::operator delete(keys_);
}

bool ProcessSnapshot::Prepare(size_t count) {
  ::operator delete(array_);
  ::operator delete(keys_);
  array_ = nullptr;
  keys_ = nullptr;
  count_ = count;
  if (count == 0) return true;
  array_ = ::operator new(count * sizeof(ProcessUsageRecord), std::nothrow);
  if (array_ == nullptr) return false;
  keys_ = static_cast<uint64_t*>(::operator new(count * sizeof(uint64_t), std::nothrow));
  if (keys_ == nullptr) return false;
  TouchPages(array_, count * sizeof(ProcessUsageRecord));
  return true;
}

int32_t ProcessSnapshot::HandOut(ProcessUsageRecord** outArray, int32_t* outCount) {
  if (count_ == 0) return 0;
  ProcessUsageRecord* records = this->records();
  // Highest usage first, compared unsigned; the table position in the low
  // half makes every key unique, so ties keep table order.
  for (size_t i = 0; i < count_; ++i) {
    keys_[i] = static_cast<uint64_t>(~records[i].cpuUsage) << 32 | static_cast<uint32_t>(i);
  }
  std::sort(keys_, keys_ + count_);
  Permute(records, keys_, count_);
  *outCount = static_cast<int32_t>(count_);
  *outArray = records;
  array_ = nullptr;
  return 1;
}

}  // namespace tavrel
