// Portable.
#include "process/process_snapshot.h"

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

}  // namespace

ProcessSnapshot::~ProcessSnapshot() { ::operator delete(array_); }

bool ProcessSnapshot::Prepare(size_t count) {
  ::operator delete(array_);
  array_ = nullptr;
  count_ = count;
  if (count == 0) return true;
  array_ = ::operator new(count * sizeof(ProcessUsageRecord), std::nothrow);
  if (array_ == nullptr) return false;
  TouchPages(array_, count * sizeof(ProcessUsageRecord));
  return true;
}

bool ProcessSnapshot::HandOut(ProcessUsageRecord** outArray, int32_t* outCount) {
  if (count_ == 0) return false;
  *outCount = static_cast<int32_t>(count_);
  *outArray = records();
  array_ = nullptr;
  return true;
}

}  // namespace tavrel
