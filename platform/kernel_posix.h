// What the kernel emulation behind win32_posix.h offers the rest of the
// emulation and the backend linked beside it (see backend_posix.h for what a
// backend supplies in turn).
#pragma once

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "win32/fork.h"
#include "win32/win32.h"

namespace tavrel::platform {

// Makes what `word` (a ForkOwner) stands for this process's own if it was
// made in an earlier generation, a forked copy's ancestor: runs
// `renew(cutShort)` once, the process's other threads waiting meanwhile.
// `cutShort`: an ancestor was taking it over when the fork came, so that it
// may be half made anew. True in the thread that ran it. One load when it
// is this process's already.
template <typename Renew>
bool MakeOwn(std::atomic<uint64_t>& word, Renew renew) {
  const uint32_t self = ForkGeneration();
  for (;;) {
    uint64_t seen = word.load(std::memory_order_acquire);
    const auto made = static_cast<uint32_t>(seen);
    const auto renewing = static_cast<uint32_t>(seen >> 32);
    if (made == self) return false;
    if (renewing == self) {
      sched_yield();
      continue;
    }
    if (word.compare_exchange_weak(seen, uint64_t(self) << 32 | made, std::memory_order_acq_rel)) {
      renew(renewing != 0);
      word.store(self, std::memory_order_release);
      return true;
    }
  }
}

// ntdll's RtlInitUnicodeString, the same for every backend; the emulation's
// "ntdll.dll" exports it.
void NTAPI RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

// The time `milliseconds` from now on `clock`: the deadline of a timed wait.
timespec ClockAfter(clockid_t clock, DWORD milliseconds);

enum class ObjectKind : int { Event, Thread, Process, File, kCount };

// Hands out a handle to a backend object (a process or file that the backend
// opens), so that it is counted, validated and closed like any other. The
// backend's close function runs once, when CloseHandle is called. A process
// handle holds `access`, the rights OpenProcess granted (ProcessAccessHeld);
// other objects hold none.
HANDLE CreateBackendHandle(ObjectKind kind, void* object, void (*close)(void* object),
                           ACCESS_MASK access);
// The backend object behind a handle of that kind, or null.
void* BackendObject(HANDLE handle, ObjectKind kind);
// Whether a process handle holds every one of `rights`. A handle that is no
// process's passes: the call's answer refuses it as the call would.
bool HandleHolds(HANDLE handle, ACCESS_MASK rights);

}  // namespace tavrel::platform
