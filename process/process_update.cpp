// Portable.
#include "process/process_update.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "imagepath/image_path.h"
#include "text/bounded_string.h"
#include "win32/process_image.h"
#include "win32/scoped_handle.h"
#include "win32/win32_contract.h"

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

// Looks the path of a process up into `path`, zeroed first. True when it
// was found: a lookup that reports success with nothing in the buffer found
// nothing either. Whatever the lookup leaves in the buffer is used, found or
// not.
bool LookUpPath(DWORD processId, WCHAR (&path)[TAVREL_IMAGE_PATH_LENGTH]) {
  std::memset(path, 0, sizeof path);
  return ResolveImagePath(processId, path, TAVREL_IMAGE_PATH_LENGTH) && path[0] != 0;
}

// Whether the OpenProcess that just failed on this thread failed for want of
// what opening takes (memory, descriptors, quota), which says nothing of the
// process: it may well be running. Any other failure (the process has ended,
// access is refused) means the record can no longer be kept.
bool OpenFailedForWantOfResources() {
  switch (GetLastError()) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NOT_ENOUGH_QUOTA:
      return true;
    default:
      return false;
  }
}

// Asks the processor to fetch the cache lines of an entry that a cycle
// reads: its links and the record's id, usage and time, and what the cycle
// keeps beside the record.
void PrefetchEntry(const ProcessEntry* entry) {
  const auto* bytes = reinterpret_cast<const char*>(entry);
  __builtin_prefetch(bytes);
  __builtin_prefetch(reinterpret_cast<const char*>(&entry->record.cpuUsage));
  __builtin_prefetch(reinterpret_cast<const char*>(&entry->known));
  __builtin_prefetch(reinterpret_cast<const char*>(&entry->cycle));
  __builtin_prefetch(reinterpret_cast<const char*>(&entry->next));
}

// A cycle in which the process's times could not be read: its time is
// added to the record's next interval. A cycle whose time went back tells
// nothing of how long it lasted; the monitor's sums only grow, but the pass
// takes its deltas as given.
void MissCycle(ProcessEntry::Knowledge& known, int64_t totalDelta) {
  if (totalDelta < 0 || __builtin_add_overflow(known.unreadDelta, totalDelta, &known.unreadDelta)) {
    known.unreadUnknown = true;
  }
}

int64_t CounterNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// SipHash-2-4 of one 64-bit word under `key`: a keyed function whose values
// tell nothing of the key, nor of its value for another word.
uint64_t KeyedHash(const uint64_t (&key)[2], uint64_t word) {
  uint64_t v0 = 0x736F6D6570736575ull ^ key[0], v1 = 0x646F72616E646F6Dull ^ key[1];
  uint64_t v2 = 0x6C7967656E657261ull ^ key[0], v3 = 0x7465646279746573ull ^ key[1];
  auto rotate = [](uint64_t value, int bits) { return value << bits | value >> (64 - bits); };
  auto round = [&] {
    v0 += v1;
    v1 = rotate(v1, 13) ^ v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotate(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotate(v1, 17) ^ v2;
    v2 = rotate(v2, 32);
  };
  // The word, then the closing block of an 8-byte message.
  for (const uint64_t block : {word, uint64_t{8} << 56}) {
    v3 ^= block;
    round();
    round();
    v0 ^= block;
  }
  v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The cycle of a round in which the file of the record at `turnIndex` in
// the order of turns is compared: the records take their turns in groups of
// one place each in the round, each group in an order drawn from the
// round's secret, so that each cycle has its share of every group.
uint8_t TurnInRound(const uint64_t (&secret)[2], uint32_t turnIndex) {
  constexpr uint32_t kCycles = ProcessTablePass::kImageFileCycles;
  static_assert(kCycles <= 20, "an order of a group must fit one hash: 20! < 2^64");
  uint64_t drawn = KeyedHash(secret, turnIndex / kCycles);
  uint8_t order[kCycles];
  for (uint32_t i = 0; i < kCycles; ++i) order[i] = static_cast<uint8_t>(i);
  // Fisher and Yates's shuffle, its choices read off the hash digit by digit.
  for (uint32_t last = kCycles - 1; last > 0; --last) {
    const auto chosen = static_cast<uint32_t>(drawn % (last + 1));
    drawn /= last + 1;
    const uint8_t kept = order[last];
    order[last] = order[chosen];
    order[chosen] = kept;
  }
  return order[turnIndex % kCycles];
}

}  // namespace

ProcessIdBuffer::~ProcessIdBuffer() { delete[] ids_; }

bool ProcessIdBuffer::Reserve(DWORD ids) {
  if (ids <= capacity_) return true;
  auto* larger = new (std::nothrow) DWORD[ids];
  if (larger == nullptr) return false;
  DWORD* old = ids_;
  ids_ = larger;
  capacity_ = ids;
  delete[] old;
  return true;
}

const DWORD* ProcessIdBuffer::Enumerate(DWORD (&firstAttempt)[kFirstAttemptIds], DWORD* count) {
  // The first attempt has room for the last cycle's processes with a margin,
  // so that a machine of any steady size is listed once; the first cycle,
  // and a machine that grew past the margin, list again into more room.
  const DWORD last = lastCount_;
  const DWORD margin = last + last / 4 + 64;
  const DWORD wanted = margin < kMaxIds ? margin : kMaxIds;
  DWORD* ids = firstAttempt;
  DWORD room = kFirstAttemptIds;
  // A machine that grows slowly grows the room in steps, not every cycle.
  const DWORD step = capacity_ + capacity_ / 2;
  if (wanted > kFirstAttemptIds &&
      (wanted <= capacity_ || Reserve(step > wanted && step <= kMaxIds ? step : wanted) ||
       capacity_ > room)) {
    ids = ids_;
    room = capacity_;
  }
  const DWORD* answer = nullptr;  // the last complete answer at hand
  DWORD bytes = 0;
  for (;;) {
    std::memset(ids, 0, room * sizeof(DWORD));
    DWORD stored = 0;
    if (!EnumProcesses(ids, room * sizeof(DWORD), &stored)) break;
    answer = ids;
    bytes = stored;
    // A full buffer may have cut the list short: the system returns no more
    // ids than fit and does not say how many there are.
    if (stored < room * sizeof(DWORD) || room >= kMaxIds) break;
    // More room, or else the ids at hand serve this cycle. Growing frees
    // the kept room, and with it an answer held there.
    const DWORD* kept = ids_;
    if (!Reserve(room * 2 < kMaxIds ? room * 2 : kMaxIds)) break;
    if (answer == kept && ids_ != kept) answer = nullptr;
    ids = ids_;
    room = capacity_;
  }
  if (answer == nullptr) return nullptr;
  *count = bytes / sizeof(DWORD);
  lastCount_ = *count;
  return answer;
}

bool ProcessTablePass::MeasureNew(ProcessEntry* entry) {
  ScopedKernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry->record.processId));
  if (!process) return false;  // ended, or access refused
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) return true;
  entry->known.creationTime = platform::FromFileTime(creation);
  entry->known.creationTimeKnown = true;
  // The first reading only stores the time.
  entry->record.lastCpuTime =
      static_cast<int64_t>(platform::FromFileTime(kernel) + platform::FromFileTime(user));
  // Read before the path is looked up: should the process start another
  // program in between, a later cycle sees a stamp or a file that differs.
  entry->known.imageStamp = platform::ProcessImageStamp(process.get());
  entry->known.imageFile = platform::ProcessImageFile(process.get());
  entry->known.turnIndex = nextTurn_++;
  return true;
}

bool ProcessTablePass::FileTurnNow(ProcessEntry::Knowledge& known) {
  const uint32_t round = cycle_ / kImageFileCycles;
  if (known.turnRound != round) {
    if (secretRound_ != round) {
      // Where no secret can be had, the last one, carried on, stays as
      // secret as it was.
      uint64_t drawn[2];
      if (!platform::DrawSecret(drawn)) {
        drawn[0] = KeyedHash(secret_, round);
        drawn[1] = KeyedHash(secret_, ~uint64_t{round});
      }
      secret_[0] = drawn[0];
      secret_[1] = drawn[1];
      secretRound_ = round;
    }
    known.fileTurn = TurnInRound(secret_, known.turnIndex);
    known.turnRound = round;
  }
  return known.fileTurn == cycle_ % kImageFileCycles;
}

void ProcessTablePass::RefreshProcessTable(TableCycle& cycle) {
  DWORD firstAttempt[ProcessIdBuffer::kFirstAttemptIds];
  DWORD count = 0;
  const DWORD* ids = ids_.Enumerate(firstAttempt, &count);
  if (ids == nullptr || count == 0) return;

  WCHAR path[TAVREL_IMAGE_PATH_LENGTH];
  for (DWORD i = 0; i < count; ++i) {
    const DWORD processId = ids[i];
    // The index holds the staged entries too: an id the system lists twice
    // finds the entry its first occurrence made.
    if (processId == 0 || cycle.table().Find(processId) != nullptr) continue;
    // Without memory the table stays whole; the next cycle tries again.
    auto* entry = new (std::nothrow) ProcessEntry;
    if (entry == nullptr) break;
    std::memset(&entry->record, 0, sizeof entry->record);
    entry->record.processId = processId;
    const bool opened = MeasureNew(entry);
    entry->known.pathFound = LookUpPath(processId, path);
    entry->known.retryRound = retryRound_;
    BoundedCopy(entry->record.imagePath, TAVREL_IMAGE_PATH_LENGTH, path);
    if (!cycle.Stage(entry)) {
      delete entry;
      break;
    }
    entry->cycle.outcome = opened ? ProcessEntry::Outcome::kKeep : ProcessEntry::Outcome::kRemove;
  }
  // A process that cannot be opened is looked up, as any new one, and never
  // joins the table: it is tried again in the next cycle.
  for (ProcessEntry* entry = cycle.FrontStaged(); entry != nullptr;) {
    ProcessEntry* next = entry->next;
    if (entry->cycle.outcome == ProcessEntry::Outcome::kRemove) cycle.Drop(entry);
    entry = next;
  }
}

void ProcessTablePass::UpdateProcessUsage(TableCycle& cycle, int64_t totalDelta) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  retryBudget_ = frequency.QuadPart * kPathRetryMicroseconds / 1000000;
  retrySpent_ = 0;
  retriesWaiting_ = false;
  cycle.BeginChanges();
  for (ProcessEntry* entry = cycle.table().front(); entry != nullptr; entry = entry->next) {
    // The next entry, which the caches lost since the last cycle, is fetched
    // while this one's process is read.
    if (entry->next != nullptr) PrefetchEntry(entry->next);
    Measure(cycle, entry, totalDelta);
    cycle.Order(entry);
  }
  cycle.FinishOrder();
  // Every record that waited for a retry had its turn: the next round begins.
  if (!retriesWaiting_) ++retryRound_;
  ++cycle_;
}

void ProcessTablePass::Measure(TableCycle& cycle, ProcessEntry* entry, int64_t totalDelta) {
  const ProcessUsageRecord& record = entry->record;
  ProcessEntry::Knowledge& known = entry->known;
  entry->cycle.outcome = ProcessEntry::Outcome::kKeep;
  entry->cycle.replacement = nullptr;
  // No handle is kept from one cycle to the next.
  ScopedKernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, record.processId));
  if (!process && OpenFailedForWantOfResources()) {
    MissCycle(known, totalDelta);  // keeps its record and its values
    return;
  }
  if (!process) {  // ended, or access refused
    cycle.Drop(entry);
    return;
  }
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) {
    MissCycle(known, totalDelta);  // keeps its record and its values
    return;
  }
  // The id now belongs to a process created later: the one the record
  // described has ended. The next refresh adds the new one with its path.
  const uint64_t created = platform::FromFileTime(creation);
  if (known.creationTimeKnown && created != known.creationTime) {
    cycle.Drop(entry);
    return;
  }
  known.creationTime = created;
  known.creationTimeKnown = true;
  const auto time =
      static_cast<int64_t>(platform::FromFileTime(kernel) + platform::FromFileTime(user));
  uint32_t usage = record.cpuUsage;
  // The usage since the last reading, over all processors' time since then:
  // a cycle's, and that of the cycles in between that could not read it.
  // Over cycles whose time is not known there is no figure: the usage stays
  // as it was, as over a cycle of no time.
  int64_t interval = totalDelta;
  if (known.unreadDelta != 0 || known.unreadUnknown) {
    if (known.unreadUnknown || totalDelta < 0 ||
        __builtin_add_overflow(totalDelta, known.unreadDelta, &interval)) {
      interval = 0;
    }
  }
  known.unreadDelta = 0;
  known.unreadUnknown = false;
  // The first reading only stores the time.
  if (record.lastCpuTime != 0 && interval != 0) {
    usage = UsagePercent(time, record.lastCpuTime, interval);
  }
  cycle.Update(entry, usage, time);

  const uint64_t stamp = platform::ProcessImageStamp(process.get());
  const bool otherStamp = stamp != 0 && stamp != known.imageStamp;
  bool retry = false;
  if (!known.pathFound && known.retryRound != retryRound_) {
    if (retrySpent_ < retryBudget_) {
      retry = true;
    } else {
      retriesWaiting_ = true;
    }
  }
  // The file is compared in every cycle where it comes with the times;
  // otherwise read in its turn, and for every lookup, which it belongs to.
  platform::ImageFile file = platform::ProcessImageFileAtHand(process.get());
  if (!file.known && (otherStamp || retry || FileTurnNow(known))) {
    file = platform::ProcessImageFile(process.get());
  }
  process.reset();
  // Another program since the lookup: its path, within this cycle.
  const bool otherProgram =
      otherStamp || (file.known && !platform::SameImageFile(file, known.imageFile));
  if (!otherProgram && !retry) return;
  const int64_t started = retry ? CounterNow() : 0;
  LookUpAgain(cycle, entry, otherStamp ? stamp : known.imageStamp,
              file.known ? file : known.imageFile, otherProgram);
  if (retry) retrySpent_ += CounterNow() - started;
}

bool ProcessTablePass::LookUpAgain(TableCycle& cycle, ProcessEntry* entry, uint64_t imageStamp,
                                   const platform::ImageFile& imageFile, bool otherProgram) {
  // A copy with the new path takes the record's place at the commit; until
  // then no reader can see it, so it is filled here.
  auto* fresh = new (std::nothrow) ProcessEntry;
  if (fresh == nullptr) return false;  // the next cycle tries again
  fresh->record = entry->record;
  fresh->known = entry->known;
  fresh->record.cpuUsage = entry->cycle.newUsage;
  fresh->record.lastCpuTime = entry->cycle.newCpuTime;
  WCHAR path[TAVREL_IMAGE_PATH_LENGTH];
  fresh->known.pathFound = LookUpPath(fresh->record.processId, path);
  fresh->known.retryRound = retryRound_;
  fresh->known.imageStamp = imageStamp;
  fresh->known.imageFile = imageFile;
  // A retry that found nothing at all keeps the path there was; the path
  // of a program the process no longer runs goes, whatever the lookup found.
  if (path[0] != 0 || otherProgram) {
    std::memset(fresh->record.imagePath, 0, sizeof fresh->record.imagePath);
    BoundedCopy(fresh->record.imagePath, TAVREL_IMAGE_PATH_LENGTH, path);
  }
  cycle.Replace(entry, fresh);
  return true;
}

}  // namespace tavrel
