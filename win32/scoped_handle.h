// The one owning type for every handle the module holds. Portable.
//
// A ScopedHandle closes what it owns when it goes out of scope, so a function
// with several exits closes its handles on each of them without a close call
// in its body. Traits say what the handle type is, which values mean "none"
// (both null and INVALID_HANDLE_VALUE for kernel objects) and how to close it.
#pragma once

#include <cstdlib>

#include "win32/win32.h"

namespace tavrel {

template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() = default;
  explicit ScopedHandle(Handle handle) : handle_(handle) {}
  ~ScopedHandle() { reset(); }

  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }

  Handle get() const { return handle_; }
  bool valid() const { return Traits::IsValid(handle_); }
  explicit operator bool() const { return valid(); }

  // Closes what is owned and takes `handle` instead.
  void reset(Handle handle = Traits::None()) {
    const Handle owned = handle_;
    handle_ = handle;
    if (Traits::IsValid(owned)) Traits::Close(owned);
  }

  // Gives up ownership without closing.
  Handle release() {
    Handle handle = handle_;
    handle_ = Traits::None();
    return handle;
  }

  // For calls that return a handle through an out-parameter: closes what is
  // owned and hands out the address to receive the new one.
  Handle* receive() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::None();
};

struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle None() { return nullptr; }
  static bool IsValid(Handle handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(Handle handle) { CloseHandle(handle); }
};

// A reference on a library, taken by LoadLibraryW.
struct LibraryTraits {
  using Handle = HMODULE;
  static Handle None() { return nullptr; }
  static bool IsValid(Handle handle) { return handle != nullptr; }
  static void Close(Handle handle) { FreeLibrary(handle); }
};

// A block from the C run-time heap (malloc).
struct HeapBlockTraits {
  using Handle = void*;
  static Handle None() { return nullptr; }
  static bool IsValid(Handle block) { return block != nullptr; }
  static void Close(Handle block) { std::free(block); }
};

using ScopedKernelHandle = ScopedHandle<KernelHandleTraits>;
using ScopedLibrary = ScopedHandle<LibraryTraits>;
using ScopedHeapBlock = ScopedHandle<HeapBlockTraits>;

}  // namespace tavrel

namespace tavrel {

// Holds a critical section for the life of the scope.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION* section) : section_(section) {
    EnterCriticalSection(section_);
  }
  ~CriticalSectionLock() { LeaveCriticalSection(section_); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CRITICAL_SECTION* section_;
};

}  // namespace tavrel
