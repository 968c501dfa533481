// The module's global allocation functions, on malloc and free of the C
// run-time the host shares (msvcrt.dll on Windows, the C library on Linux),
// so that an array from GetProcessUsage is freed by FreeProcessUsage or, in a
// host sharing that run-time, by its own operator delete or free. Linked into
// the built module only: the unit tests have the test double's heap.
//
// They take the place of the C++ run-time's, which the module must not use.
// Its nothrow operator new calls the throwing one and catches the exception,
// so a failed allocation runs the C++ exception run-time. On Linux a throw
// needs the thread's exception globals, thread-local storage of libstdc++
// that glibc allocates on first use in a thread of a host that does not link
// libstdc++ itself (a C, Python or Mono host); out of memory, glibc cannot,
// and ends the process. On Windows, linked in statically, that run-time
// registers the DLL's unwind tables at every load under a lock of the thread
// library (winpthreads, which takes a thread-local-storage slot then) and
// sets up an emergency pool, and gives back neither the slot, the lock's
// handles nor the pool at unload: a host that loads and unloads the module
// ran out of slots after about a thousand loads.
//
// These are not exported: on Linux the version script keeps every name but
// the exports local, so the host's operator new stays the host's and the
// module's calls bind here. tests/e2e/check_module.sh fails if the module
// links the C++ run-time's allocation or exception functions again.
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
