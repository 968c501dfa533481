// TAVREL_ASSERT(condition): an invariant of the module's own state, checked
// where breaking it would corrupt memory silently (a list's links, a lock's
// owner, an order's length). Where it does not hold, the process stops at
// once with the file, the line and the condition on the standard error,
// before anything is written through the broken state. Compiled out where
// NDEBUG is defined, the release builds: there the condition is not
// evaluated, so it must have no effect of its own. Portable.
#pragma once

#ifdef NDEBUG

#define TAVREL_ASSERT(condition) static_cast<void>(sizeof(!(condition)))

#else

#include <cstdio>
#include <cstdlib>

namespace tavrel {

[[noreturn]] inline void InvariantBroken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: tavrel: invariant broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace tavrel

#define TAVREL_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::tavrel::InvariantBroken(#condition, __FILE__, __LINE__))

#endif
