// Portable.
#include "process/process_table.h"

#include <new>

namespace tavrel {
namespace {

// Marks a slot whose entry was removed: a search goes on past it.
char tombstoneMarker;
ProcessEntry* Tombstone() { return reinterpret_cast<ProcessEntry*>(&tombstoneMarker); }

size_t Hash(uint32_t processId) {
  // Process ids come in runs (and multiples of 4 on Windows); a multiplicative
  // hash spreads them over the slots.
  return static_cast<size_t>((static_cast<uint64_t>(processId) * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

ProcessTable::~ProcessTable() {
  for (ProcessEntry* entry = front_; entry != nullptr;) {
    ProcessEntry* next = entry->next;
    delete entry;
    entry = next;
  }
  delete[] slots_;
}

size_t ProcessTable::SlotOf(uint32_t processId) const {
  const size_t mask = slotCount_ - 1;
  for (size_t slot = Hash(processId) & mask;; slot = (slot + 1) & mask) {
    ProcessEntry* entry = slots_[slot];
    if (entry == nullptr || (entry != Tombstone() && entry->record.processId == processId)) {
      return slot;
    }
  }
}

ProcessEntry* ProcessTable::Find(uint32_t processId) const {
  if (slotCount_ == 0) return nullptr;
  return slots_[SlotOf(processId)];
}

void ProcessTable::Insert(ProcessEntry* entry) {
  const size_t mask = slotCount_ - 1;
  size_t slot = Hash(entry->record.processId) & mask;
  while (slots_[slot] != nullptr && slots_[slot] != Tombstone()) slot = (slot + 1) & mask;
  if (slots_[slot] == nullptr) ++usedSlots_;
  slots_[slot] = entry;
}

bool ProcessTable::Reserve(size_t entries) {
  if ((usedSlots_ + 1) * 2 <= slotCount_) return true;
  size_t slotCount = 16;
  while (slotCount < entries * 2 + 2) slotCount *= 2;
  auto** slots = new (std::nothrow) ProcessEntry*[slotCount]();
  if (slots == nullptr) return false;
  delete[] slots_;
  slots_ = slots;
  slotCount_ = slotCount;
  usedSlots_ = 0;
  for (ProcessEntry* entry = front_; entry != nullptr; entry = entry->next) Insert(entry);
  return true;
}

bool ProcessTable::Append(const ProcessUsageRecord& record) {
  if (!Reserve(count_ + 1)) return false;
  auto* entry = new (std::nothrow) ProcessEntry;
  if (entry == nullptr) return false;
  entry->record = record;
  entry->previous = back_;
  (back_ != nullptr ? back_->next : front_) = entry;
  back_ = entry;
  Insert(entry);
  ++count_;
  countHint_.store(count_, std::memory_order_relaxed);
  return true;
}

ProcessEntry* ProcessTable::Remove(ProcessEntry* entry) {
  slots_[SlotOf(entry->record.processId)] = Tombstone();
  ProcessEntry* next = entry->next;
  (entry->previous != nullptr ? entry->previous->next : front_) = next;
  (next != nullptr ? next->previous : back_) = entry->previous;
  delete entry;
  --count_;
  countHint_.store(count_, std::memory_order_relaxed);
  return next;
}

}  // namespace tavrel
