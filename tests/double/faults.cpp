// The test double's fault engine: which platform call fails. Every call that
// can fail (a Call of win32/calls.inc) asks it once, through ShouldFail,
// which holds the call first when a test armed a hold (call_hold.h); it fails
// the call when a rule says so: the Nth call from the moment the rule was armed, every call
// from then on, or any call at a seeded rate.

#include <cstdint>

#include "tests/double/call_hold.h"
#include "tests/double/script.h"

namespace tavrel::testing {
namespace {

struct FaultRule {
  long armedAt = 0;  // call count when armed
  long nth = 0;      // 0: no rule
  bool fromThenOn = false;
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;  // the last error the failure leaves
};

// Guarded by the script lock.
struct Faults {
  long calls[static_cast<int>(Call::kCount)] = {};
  FaultRule rules[static_cast<int>(Call::kCount)] = {};
  double failureRate = 0;
  uint64_t randomState = 0;
  long injectedFailures = 0;
};
Faults faults;

// Caller holds the script lock. Counts the call and says whether it fails,
// and with which last error.
bool CountAndDecide(Call call, DWORD* error) {
  const int index = static_cast<int>(call);
  const long count = ++faults.calls[index];
  if (faults.failureRate > 0) {
    // xorshift64*: the same seed fails the same calls in the same order.
    faults.randomState ^= faults.randomState >> 12;
    faults.randomState ^= faults.randomState << 25;
    faults.randomState ^= faults.randomState >> 27;
    const uint64_t draw = (faults.randomState * 0x2545F4914F6CDD1Dull) >> 11;
    if (static_cast<double>(draw) < faults.failureRate * 9007199254740992.0) {
      ++faults.injectedFailures;
      return true;
    }
  }
  const FaultRule& rule = faults.rules[index];
  if (rule.nth == 0) return false;
  const long ordinal = count - rule.armedAt;
  const bool fails = rule.fromThenOn ? ordinal >= rule.nth : ordinal == rule.nth;
  if (fails) *error = rule.error;
  return fails;
}

}  // namespace

void ResetFaults() {
  for (auto& calls : faults.calls) calls = 0;
  for (auto& rule : faults.rules) rule = FaultRule();
  faults.failureRate = 0;
  faults.injectedFailures = 0;
}

void SystemDouble::FailCall(Call call, int nth, bool fromThenOn, DWORD error) {
  ScriptLock lock;
  FaultRule& rule = faults.rules[static_cast<int>(call)];
  rule.armedAt = faults.calls[static_cast<int>(call)];
  rule.nth = nth;
  rule.fromThenOn = fromThenOn;
  rule.error = error;
}

void SystemDouble::FailAtRate(double rate, uint64_t seed) {
  ScriptLock lock;
  faults.failureRate = rate;
  faults.randomState = seed * 0x9E3779B97F4A7C15ull + 1;  // never 0
}

long SystemDouble::InjectedFailures() {
  ScriptLock lock;
  return faults.injectedFailures;
}

long SystemDouble::CallCount(Call call) {
  ScriptLock lock;
  return faults.calls[static_cast<int>(call)];
}

long SystemDouble::EnumerationCalls() { return CallCount(Call::EnumProcesses); }

}  // namespace tavrel::testing

// The backend's side of the emulation's seam: every call of a row asks here,
// the emulation's own (LoadLibraryW, CreateEventW, ...) and the double's. The
// hold comes before the script lock, so that a test can script the double
// while a call is held.
// An injected failure leaves its rule's last error: a passing want of
// memory unless the test named another.
bool tavrel::platform::ShouldFail(Call call) {
  testing::HoldPoint(call);
  testing::ScriptLock lock;
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  if (!testing::CountAndDecide(call, &error)) return false;
  testing::LeaveLastError(error);
  return true;
}
