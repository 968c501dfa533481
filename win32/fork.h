// What the module's portable code knows of a process made by fork: a copy of
// its parent's memory, in which the parent's other threads do not run. The
// rule a copy follows is written once, in docs/forking.md; the copy's own
// work is done by the POSIX side (platform/kernel_posix.cpp for the
// emulation, monitor/usage_monitor_posix.cpp for the monitor). Windows makes
// no such copies. Portable declaration; one implementation per platform.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavrel::platform {

// The generation of the process's memory: a process made by fork has one
// that its parent and every other ancestor never had, whatever its process
// id. Always 0 on Windows. One atomic load while no fork is under way.
uint32_t ForkGeneration();

// Gives the processor up for a moment, while another thread takes something
// over (POSIX systems only).
void YieldToTakeOver();

}  // namespace tavrel::platform

namespace tavrel {

// Whose an object is: in the low half the generation it was made in, in the
// high half one that is taking it over, if any (monitor's take-over).
using ForkOwner = std::atomic<uint64_t>;

inline bool OwnedHere(const ForkOwner& owner) {
  return static_cast<uint32_t>(owner.load(std::memory_order_acquire)) == platform::ForkGeneration();
}

// Makes what `owner` stands for this process's own if it was made in an
// earlier generation, a forked copy's ancestor: runs `renew(cutShort)`
// once, the process's other threads waiting meanwhile. `cutShort`: an
// ancestor was taking it over when the fork came, so that it may be half
// made anew. True in the thread that ran it. One load when it is this
// process's already. POSIX systems only.
template <typename Renew>
bool MakeOwn(ForkOwner& owner, Renew renew) {
  const uint32_t self = platform::ForkGeneration();
  for (;;) {
    uint64_t seen = owner.load(std::memory_order_acquire);
    const auto made = static_cast<uint32_t>(seen);
    const auto renewing = static_cast<uint32_t>(seen >> 32);
    if (made == self) return false;
    if (renewing == self) {
      platform::YieldToTakeOver();
      continue;
    }
    if (owner.compare_exchange_weak(seen, uint64_t(self) << 32 | made, std::memory_order_acq_rel)) {
      renew(renewing != 0);
      owner.store(self, std::memory_order_release);
      return true;
    }
  }
}

// Marks, for a copy that a fork may make meanwhile, a stretch in which a
// thread changes what `bit` stands for: set before the first change (an
// acquiring read-modify-write), cleared after the last (a releasing one). A
// copy trusts nothing that a mark was set over. A stretch within one marked
// by the same bit leaves the mark to it.
class ForkMark {
 public:
  ForkMark(std::atomic<uint32_t>* marks, uint32_t bit)
      : marks_(marks),
        bit_(bit),
        set_((marks->fetch_or(bit, std::memory_order_acq_rel) & bit) == 0) {}
  ~ForkMark() {
    if (set_) marks_->fetch_and(~bit_, std::memory_order_release);
  }
  ForkMark(const ForkMark&) = delete;
  ForkMark& operator=(const ForkMark&) = delete;

 private:
  std::atomic<uint32_t>* marks_;
  uint32_t bit_;
  bool set_;
};

}  // namespace tavrel
