// Forks after every store of a function of the module, as a host thread
// would fork while the module's thread runs it: the moments a test cannot
// reach by holding a call, such as the one between the two stores that
// unlink an entry. x86-64 Linux only (Supported() says).
//
// The function's next run, on whatever thread, is stepped one instruction
// at a time (the trap flag, from a breakpoint at its entry). At its entry,
// after each of its instructions that may write memory, and after each call
// it makes, and so in the functions it calls whose names match, the thread
// forks: a child sees only memory, so these are every state a fork can find.
// The child runs the test's checks from there, as the copy a fork at that
// moment would make, and exits with the number that failed. Every other
// call (the C library, the heap, the test double) runs at full speed, with
// no fork inside it. The stepped thread waits for each child before it goes
// on; an instruction that a loop runs again is forked after twice at most.
#pragma once

#include <initializer_list>

namespace tavrel::testing {

class ForkStepper {
 public:
  // Whether instructions can be stepped here: x86-64, and not under
  // ThreadSanitizer, which takes signals over.
  static bool Supported();

  // Steps the next run of the function whose mangled name is `function`.
  // Children are forked in the functions whose mangled names begin with one
  // of `prefixes`; each runs `checks` and exits with its result. False when
  // the function is not found.
  static bool Arm(const char* function, std::initializer_list<const char*> prefixes,
                  int (*checks)());
  // Once the run has returned: how many children were forked, and how many
  // of them failed a check, hung (an alarm ends each after 10 s) or crashed.
  // Each failure is told on stderr with the instruction's offset in its
  // function.
  static int Forked();
  static int Failed();
  // Whether the stepped run has returned.
  static bool Done();
};

}  // namespace tavrel::testing
