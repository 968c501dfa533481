// A fuzz target's own check beyond memory errors: a broken property stops
// the run at once, with its description, so the fuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tavrel::fuzz {

inline void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace tavrel::fuzz
