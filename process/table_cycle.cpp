// Portable.
#include "process/table_cycle.h"

#include <initializer_list>
#include <new>

#include "base/assert.h"

namespace tavrel {

TableCycle::~TableCycle() {
  for (ProcessList* entries : {&staged_, &released_}) {
    while (ProcessEntry* entry = entries->front()) {
      entries->Remove(entry);
      delete entry;
    }
  }
  delete[] changed_;
}

bool TableCycle::Stage(ProcessEntry* entry) {
  if (!table_.Index(entry)) return false;
  entry->cycle.staged = true;
  staged_.PushBack(entry);
  return true;
}

void TableCycle::Drop(ProcessEntry* entry) {
  table_.Unindex(entry);
  if (entry->cycle.staged) {
    staged_.Remove(entry);
    delete entry;
    return;
  }
  NoteChanged(entry);
  entry->cycle.outcome = ProcessEntry::Outcome::kRemove;
}

void TableCycle::BeginChanges() {
  changedCount_ = 0;
  // Room for the records of the next cycle too, the new ones among them, so
  // that a table that keeps its size allocates nothing more.
  const size_t wanted = table_.count() + staged_.size();
  if (wanted > changedCapacity_) {
    auto* larger = new (std::nothrow) ProcessEntry*[wanted * 2];
    if (larger != nullptr) {
      ProcessEntry** smaller = changed_;
      changed_ = larger;
      changedCapacity_ = wanted * 2;
      delete[] smaller;
    }
  }
  commitAll_ = table_.count() > changedCapacity_;
  // The order the host gets once the cycle is applied: the records that
  // stay, by the usage they will have, in table order, then the new ones.
  order_.Begin(table_.NextOrderChain());
}

void TableCycle::NoteChanged(ProcessEntry* entry) {
  if (entry->cycle.outcome == ProcessEntry::Outcome::kKeep && !commitAll_) {
    changed_[changedCount_++] = entry;
  }
}

void TableCycle::Update(ProcessEntry* entry, uint32_t usage, int64_t cpuTime) {
  entry->cycle.newUsage = usage;
  entry->cycle.newCpuTime = cpuTime;
  // A record that stays as it was (a process that slept) is not touched.
  if (usage == entry->record.cpuUsage && cpuTime == entry->record.lastCpuTime) return;
  NoteChanged(entry);
  entry->cycle.outcome = ProcessEntry::Outcome::kUpdate;
}

void TableCycle::Replace(ProcessEntry* entry, ProcessEntry* fresh) {
  table_.Reindex(entry, fresh);
  entry->cycle.replacement = fresh;
  NoteChanged(entry);
  entry->cycle.outcome = ProcessEntry::Outcome::kReplace;
}

void TableCycle::Order(ProcessEntry* entry) {
  const ProcessEntry::CycleState& cycle = entry->cycle;
  switch (cycle.outcome) {
    case ProcessEntry::Outcome::kKeep:
      order_.Add(entry, entry->record.cpuUsage);
      break;
    case ProcessEntry::Outcome::kUpdate:
      order_.Add(entry, cycle.newUsage);
      break;
    case ProcessEntry::Outcome::kReplace:
      order_.Add(cycle.replacement, cycle.replacement->record.cpuUsage);
      break;
    case ProcessEntry::Outcome::kRemove:
      break;
  }
}

void TableCycle::FinishOrder() {
  for (ProcessEntry* entry = staged_.front(); entry != nullptr; entry = entry->next) {
    order_.Add(entry, entry->record.cpuUsage);
  }
  table_.SetNextOrder(order_.Finish(), order_.count());
}

void TableCycle::Commit() {
  if (commitAll_) {
    for (ProcessEntry* entry = table_.front(); entry != nullptr;) {
      ProcessEntry* next = entry->next;
      CommitChange(entry);
      entry = next;
    }
  } else {
    for (size_t i = 0; i < changedCount_; ++i) CommitChange(changed_[i]);
  }
  changedCount_ = 0;
  for (ProcessEntry* entry = staged_.front(); entry != nullptr; entry = entry->next) {
    entry->cycle.staged = false;
  }
  table_.Join(staged_);
  // The readers' next order must hold every record of the list once: one
  // left out or ordered twice would cut or overrun the host's copy.
  TAVREL_ASSERT(order_.count() == table_.count());
  table_.SwitchOrder();
}

void TableCycle::CommitChange(ProcessEntry* entry) {
  ProcessEntry::CycleState& cycle = entry->cycle;
  switch (cycle.outcome) {
    case ProcessEntry::Outcome::kKeep:
      return;
    case ProcessEntry::Outcome::kUpdate:
      entry->record.cpuUsage = cycle.newUsage;
      entry->record.lastCpuTime = cycle.newCpuTime;
      break;
    case ProcessEntry::Outcome::kRemove:
      table_.Unlink(entry);
      released_.PushBack(entry);
      break;
    case ProcessEntry::Outcome::kReplace:
      table_.Substitute(entry, cycle.replacement);
      cycle.replacement = nullptr;
      released_.PushBack(entry);
      break;
  }
  cycle.outcome = ProcessEntry::Outcome::kKeep;
}

void TableCycle::Release() {
  // Each entry leaves the list before it is freed.
  while (ProcessEntry* entry = released_.front()) {
    released_.Remove(entry);
    delete entry;
  }
  table_.ReleaseRetiredBlock();
}

}  // namespace tavrel
