// A few objects kept in the module's own storage, for objects made and
// unmade at a high rate by one thread or a few (a process handle for every
// process in every cycle): each is taken and given back with one atomic
// exchange, without a lock and without the heap; more at once than the
// slots hold come from the heap. Constant-initialised, so that loading the
// module runs no code; a forked child finds the slots as the parent's
// threads left them, and those still taken stay taken there. For the POSIX
// platform layer only.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

namespace tavrel::platform {

template <typename T, int kSlots>
class SlotPool {
 public:
  // A new T made from `arguments`, or null without memory.
  template <typename... Arguments>
  T* Make(Arguments&&... arguments) {
    for (int slot = 0; slot < kSlots; ++slot) {
      if (!taken_[slot].load(std::memory_order_relaxed) &&
          !taken_[slot].exchange(true, std::memory_order_acquire)) {
        return new (room_[slot]) T(std::forward<Arguments>(arguments)...);
      }
    }
    return new (std::nothrow) T(std::forward<Arguments>(arguments)...);
  }

  // Unmakes an object that Make made.
  void Unmake(T* object) {
    const auto* at = reinterpret_cast<const unsigned char*>(object);
    const auto* first = &room_[0][0];
    if (at < first || at >= first + sizeof room_) {
      delete object;
      return;
    }
    const size_t slot = static_cast<size_t>(at - first) / sizeof(T);
    object->~T();
    taken_[slot].store(false, std::memory_order_release);
  }

 private:
  alignas(T) unsigned char room_[kSlots][sizeof(T)];
  std::atomic<bool> taken_[kSlots];
};

}  // namespace tavrel::platform
