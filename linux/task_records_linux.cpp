#include "linux/task_records_linux.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace tavrel::platform {

// The head of a mapping: the records follow it, the numbers them.
struct TaskRecordMapping {
  size_t room;
  size_t unused;
};
static_assert(sizeof(TaskRecordMapping) % alignof(TavrelTaskRecord) == 0);

namespace {

using Mapping = TaskRecordMapping;

size_t MappedBytes(size_t room) {
  return sizeof(Mapping) + room * (sizeof(TavrelTaskRecord) + sizeof(DWORD));
}

TavrelTaskRecord* RecordsOf(Mapping* mapping) {
  return mapping != nullptr ? reinterpret_cast<TavrelTaskRecord*>(mapping + 1) : nullptr;
}

void Unmap(Mapping* mapping) {
  if (mapping != nullptr) munmap(mapping, MappedBytes(mapping->room));
}

}  // namespace

TavrelTaskRecord* TaskRecords::Records() const {
  return RecordsOf(mapping_.load(std::memory_order_relaxed));
}

DWORD* TaskRecords::Numbers() const {
  Mapping* mapping = mapping_.load(std::memory_order_relaxed);
  return mapping != nullptr ? reinterpret_cast<DWORD*>(RecordsOf(mapping) + mapping->room)
                            : nullptr;
}

size_t TaskRecords::Room() const {
  const Mapping* mapping = mapping_.load(std::memory_order_relaxed);
  return mapping != nullptr ? mapping->room : 0;
}

bool TaskRecords::Reserve(size_t wanted, size_t heldBytes) {
  Mapping* held = mapping_.load(std::memory_order_relaxed);
  if (wanted <= (held != nullptr ? held->room : 0)) return true;
  void* room =
      mmap(nullptr, MappedBytes(wanted), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  Mapping* larger = new (room) Mapping{wanted, 0};
  if (heldBytes > 0) std::memcpy(RecordsOf(larger), RecordsOf(held), heldBytes);
  // The mapping whole before it is named: a fork's copy never names it
  // without its size.
  mapping_.store(larger, std::memory_order_release);
  Unmap(held);
  return true;
}

void TaskRecords::Free() { Unmap(mapping_.exchange(nullptr, std::memory_order_acq_rel)); }

}  // namespace tavrel::platform
