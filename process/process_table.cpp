// Portable.
#include "process/process_table.h"

#include <cstring>
#include <new>

#include "base/assert.h"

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
  for (ProcessEntry* entry = list_.front(); entry != nullptr;) {
    ProcessEntry* next = entry->next;
    delete entry;
    entry = next;
  }
  delete[] slots_;
  delete[] block_;
  delete[] grown_;
  delete[] retired_;
}

bool ProcessTable::CopyRecords(ProcessUsageRecord* records, size_t capacity) const {
  if (capacity != list_.size()) return false;
  const int chain = orderChain_;
  if (orderedWhole_[chain] && ordered_[chain] == capacity) {
    if (capacity != 0) {
      std::memcpy(records, block_ + chain * blockRoom_, capacity * sizeof(ProcessUsageRecord));
    }
    return true;
  }
  // The order holds exactly the list's records; whatever it holds, the copy
  // stays within the array.
  const ProcessUsageRecord* const end = records + capacity;
  const ProcessEntry* entry = orderFront_[chain];
  while (entry != nullptr && records != end) {
    const ProcessEntry* next = entry->orderNext[chain];
    // The entries lie apart in memory: the next one is fetched while this
    // one is copied.
    if (next != nullptr) {
      const auto* lines = reinterpret_cast<const char*>(next);
      for (size_t at = 0; at < sizeof(ProcessEntry); at += 64) __builtin_prefetch(lines + at);
    }
    std::memcpy(records++, &entry->record, sizeof(ProcessUsageRecord));
    entry = next;
  }
  // An order of another length than the list's would hand the host records
  // never written, or leave some out.
  TAVREL_ASSERT(records == end && entry == nullptr);
  return true;
}

void ProcessTable::SetNextOrder(ProcessEntry* front, size_t count) {
  const int chain = NextOrderChain();
  orderFront_[chain] = front;
  bool kept = orderedWhole_[chain];
  orderedWhole_[chain] = false;
  // Readers copy neither this chain's part of the block nor a grown block
  // before the commit: both are written without the lock.
  ProcessUsageRecord* block = grown_ != nullptr ? grown_ : block_;
  size_t room = grown_ != nullptr ? grownRoom_ : blockRoom_;
  if (grown_ != nullptr) kept = false;
  if (count > room) {
    // Room to spare, so that a table that grows a little each cycle grows
    // its block in steps. A block grown before and never the readers' goes.
    const size_t larger = count + count / 4 + 16;
    auto* fresh = new (std::nothrow) ProcessUsageRecord[2 * larger];
    if (fresh == nullptr) return;
    delete[] grown_;
    grown_ = block = fresh;
    grownRoom_ = room = larger;
    kept = false;
  }
  WriteOrderedRecords(chain, count, block + chain * room, kept);
}

void ProcessTable::WriteOrderedRecords(int chain, size_t count, ProcessUsageRecord* into,
                                       bool kept) {
  // A record that the chain's last write put where it goes now, and that
  // has not changed since, is there already: most of a table's records
  // keep their place from one cycle to the next.
  const uint32_t last = kept ? orderedWrite_[chain] : 0;
  if (++writes_ == 0) ++writes_;
  const uint32_t write = writes_;
  size_t written = 0;
  ProcessEntry* entry = orderFront_[chain];
  for (; entry != nullptr && written < count; ++written) {
    ProcessEntry* next = entry->orderNext[chain];
    // The entries lie apart in memory: the next one's links and decision
    // are fetched while this one is looked at.
    if (next != nullptr) {
      __builtin_prefetch(next);
      __builtin_prefetch(&next->cycle);
    }
    const bool changes = entry->cycle.outcome == ProcessEntry::Outcome::kUpdate;
    const bool inPlace = last != 0 && entry->orderedBy[chain] == last &&
                         entry->orderedAt[chain] == written && !changes;
    if (!inPlace) {
      ProcessUsageRecord& record = into[written];
      std::memcpy(&record, &entry->record, sizeof record);
      // The commit applies an update to the record; a replacement's record
      // and a new one are already as they will read.
      if (changes) {
        record.cpuUsage = entry->cycle.newUsage;
        record.lastCpuTime = entry->cycle.newCpuTime;
        // The other chain's copy is the record before the change.
        entry->orderedBy[1 - chain] = 0;
      }
    }
    entry->orderedAt[chain] = static_cast<uint32_t>(written);
    entry->orderedBy[chain] = write;
    entry = next;
  }
  ordered_[chain] = written;
  orderedWrite_[chain] = write;
  orderedWhole_[chain] = entry == nullptr && written == count;
}

void ProcessTable::SwitchOrder() {
  orderChain_ = 1 - orderChain_;
  if (grown_ == nullptr) return;
  // The readers' block from here on; its other part is written by the next
  // cycle, before any reader follows that chain.
  TAVREL_ASSERT(retired_ == nullptr);
  retired_ = block_;
  block_ = grown_;
  blockRoom_ = grownRoom_;
  grown_ = nullptr;
  grownRoom_ = 0;
  orderedWhole_[NextOrderChain()] = false;
}

void ProcessTable::ReleaseRetiredBlock() {
  ProcessUsageRecord* retired = retired_;
  retired_ = nullptr;
  delete[] retired;
}

void UsageOrder::Begin(int chain) {
  chain_ = chain;
  count_ = 0;
  for (uint32_t bucket = 0; bucket < kBuckets; ++bucket) front_[bucket] = back_[bucket] = nullptr;
  largeFront_ = largeBack_ = nullptr;
}

void UsageOrder::Add(ProcessEntry* entry, uint32_t usage) {
  ++count_;
  entry->orderNext[chain_] = nullptr;
  entry->cycle.orderUsage = usage;
  ProcessEntry** front = &largeFront_;
  ProcessEntry** back = &largeBack_;
  if (usage < kBuckets) {
    front = &front_[usage];
    back = &back_[usage];
  }
  (*back != nullptr ? (*back)->orderNext[chain_] : *front) = entry;
  *back = entry;
}

ProcessEntry* UsageOrder::MergeSortLarge(ProcessEntry* list) const {
  // Bottom-up merge sort of a chain: runs of width 1, 2, 4... merged in
  // pairs; on a tie the run that came first gives its entry first.
  const int chain = chain_;
  for (size_t width = 1;; width *= 2) {
    ProcessEntry* merged = nullptr;
    ProcessEntry** tail = &merged;
    size_t merges = 0;
    ProcessEntry* rest = list;
    while (rest != nullptr) {
      ++merges;
      ProcessEntry* left = rest;
      size_t leftSize = 0;
      while (rest != nullptr && leftSize < width) {
        rest = rest->orderNext[chain];
        ++leftSize;
      }
      ProcessEntry* right = rest;
      size_t rightSize = 0;
      while (rest != nullptr && rightSize < width) {
        rest = rest->orderNext[chain];
        ++rightSize;
      }
      while (leftSize > 0 || rightSize > 0) {
        ProcessEntry* taken;
        if (rightSize == 0 || (leftSize > 0 && left->cycle.orderUsage >= right->cycle.orderUsage)) {
          taken = left;
          left = left->orderNext[chain];
          --leftSize;
        } else {
          taken = right;
          right = right->orderNext[chain];
          --rightSize;
        }
        *tail = taken;
        tail = &taken->orderNext[chain];
      }
    }
    *tail = nullptr;
    list = merged;
    if (merges <= 1) return list;
  }
}

ProcessEntry* UsageOrder::Finish() {
  // Every usage that has no bucket is above every one that has.
  ProcessEntry* front = MergeSortLarge(largeFront_);
  ProcessEntry** tail = &front;
  while (*tail != nullptr) tail = &(*tail)->orderNext[chain_];
  for (uint32_t bucket = kBuckets; bucket-- > 0;) {
    if (front_[bucket] == nullptr) continue;
    *tail = front_[bucket];
    tail = &back_[bucket]->orderNext[chain_];
  }
  *tail = nullptr;
  return front;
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

// Room for `entries` at most half full, so that a probe ends soon.
size_t ProcessTable::SlotCountFor(size_t entries) {
  size_t slotCount = 16;
  while (slotCount < entries * 2 + 2) slotCount *= 2;
  return slotCount;
}

void ProcessTable::Insert(ProcessEntry* entry) {
  const size_t mask = slotCount_ - 1;
  size_t slot = Hash(entry->record.processId) & mask;
  while (slots_[slot] != nullptr && slots_[slot] != Tombstone()) slot = (slot + 1) & mask;
  if (slots_[slot] == nullptr) ++usedSlots_;
  slots_[slot] = entry;
}

bool ProcessTable::Reserve() {
  if ((usedSlots_ + 1) * 2 <= slotCount_) return true;
  const size_t slotCount = SlotCountFor(indexed_ + 1);
  auto** slots = new (std::nothrow) ProcessEntry*[slotCount]();
  if (slots == nullptr) return false;
  ProcessEntry** old = slots_;
  const size_t oldCount = slotCount_;
  slots_ = slots;
  slotCount_ = slotCount;
  usedSlots_ = 0;
  // From the old slots, not the list: entries about to join the list are
  // indexed too, and entries about to leave it may not be.
  for (size_t slot = 0; slot < oldCount; ++slot) {
    if (old[slot] != nullptr && old[slot] != Tombstone()) Insert(old[slot]);
  }
  delete[] old;
  return true;
}

bool ProcessTable::Index(ProcessEntry* entry) {
  if (!Reserve()) return false;
  Insert(entry);
  ++indexed_;
  return true;
}

void ProcessTable::Unindex(const ProcessEntry* entry) {
  const size_t slot = SlotOf(entry->record.processId);
  if (slots_[slot] != entry) return;
  slots_[slot] = Tombstone();
  --indexed_;
}

void ProcessTable::Reindex(const ProcessEntry* entry, ProcessEntry* fresh) {
  const size_t slot = SlotOf(entry->record.processId);
  if (slots_[slot] == entry) slots_[slot] = fresh;
}

void ProcessTable::Join(ProcessList& entries) {
  list_.Splice(entries);
  PublishCount();
}

void ProcessTable::Reorder() {
  PublishCount();
  UsageOrder order(NextOrderChain());
  for (ProcessEntry* each = list_.front(); each != nullptr; each = each->next) {
    order.Add(each, each->record.cpuUsage);
  }
  SetNextOrder(order.Finish(), order.count());
  SwitchOrder();
  ReleaseRetiredBlock();
}

void ProcessTable::Forget() {
  list_.Forget();
  orderFront_[0] = orderFront_[1] = nullptr;
  orderChain_ = 0;
  block_ = grown_ = retired_ = nullptr;
  blockRoom_ = grownRoom_ = 0;
  ordered_[0] = ordered_[1] = 0;
  orderedWhole_[0] = orderedWhole_[1] = false;
  orderedWrite_[0] = orderedWrite_[1] = 0;
  countHint_.store(0, std::memory_order_relaxed);
  slots_ = nullptr;
  slotCount_ = 0;
  usedSlots_ = 0;
  indexed_ = 0;
}

bool ProcessTable::Rebuild() {
  // Read only; the copies are the new table's from the start.
  ProcessList copies;
  const size_t slotCount = SlotCountFor(list_.size() + 1);
  ProcessEntry** slots = new (std::nothrow) ProcessEntry*[slotCount]();
  bool whole = slots != nullptr;
  for (const ProcessEntry* entry = list_.front(); whole && entry != nullptr; entry = entry->next) {
    auto* copy = new (std::nothrow) ProcessEntry;
    if (copy == nullptr) {
      whole = false;
      break;
    }
    copy->record = entry->record;
    copy->known = entry->known;
    copies.PushBack(copy);
  }
  Forget();
  if (slots != nullptr) {  // without slots nothing was copied
    slots_ = slots;
    slotCount_ = slotCount;
    for (ProcessEntry* copy = copies.front(); copy != nullptr;) {
      ProcessEntry* next = copy->next;
      copies.Remove(copy);
      Insert(copy);
      ++indexed_;
      list_.PushBack(copy);
      copy = next;
    }
  }
  Reorder();
  return whole;
}

}  // namespace tavrel
