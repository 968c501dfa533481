// The DLL's global allocation functions: malloc and free of the system's C
// run-time (msvcrt.dll), as before, so that an array from GetProcessUsage is
// freed by FreeProcessUsage or, in a host sharing that run-time, by its own
// operator delete or free.
//
// The C++ run-time linked in statically would give the same memory, but its
// nothrow operator new catches the exception of the throwing one, and that
// brings the whole exception run-time into the DLL: at every load it
// registers the DLL's unwind tables under a lock of the thread library (with
// the posix thread model, winpthreads, which takes a thread-local-storage
// slot then) and sets up an emergency pool for exceptions, and at unload it
// gives back neither the slot, nor the lock's handles, nor the pool. A host
// that loads and unloads the module ran out of slots after about a thousand
// loads. The module throws nothing, so nothing of that run-time is needed:
// tests/e2e/check_module.sh fails if any of it is linked in again.
#include <cstdlib>
#include <new>

// Never null for a request of 0 bytes: every block is a distinct object.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
