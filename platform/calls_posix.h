// How every call of a row is made (win32/calls.inc): it asks the backend
// whether it fails (where the test double may also hold it), then whether
// its process handle holds the rights the row names, and only then asks for
// its answer. The emulation answers its own rows with the answers below;
// the backend answers the others (backend_posix.h).
#pragma once

#include "platform/backend_posix.h"
#include "platform/kernel_posix.h"

namespace tavrel::platform {

// The emulation's answers to its own rows.
#define TAVREL_EMULATED(name, result, parameters, ...) result Answer##name parameters;
#include "win32/calls.inc"

// What a call returns when its process handle lacks the row's rights: the
// row's failure value, but where the system says why, as the native query of
// a process does.
template <Call call, typename Result>
constexpr Result RefusedValue(Result failure) {
  return failure;
}
template <>
constexpr NTSTATUS RefusedValue<Call::ZwQueryInformationProcess, NTSTATUS>(NTSTATUS) {
  return STATUS_ACCESS_DENIED;
}

template <typename First, typename... Rest>
First FirstOf(First first, Rest...) {
  return first;
}

// A row's rights are those of its first argument, a process handle.
template <ACCESS_MASK needed, typename... Arguments>
bool RightsHeld(Arguments... arguments) {
  if constexpr (needed == 0) {
    return true;
  } else {
    return HandleHolds(FirstOf(arguments...), needed);
  }
}

}  // namespace tavrel::platform

// The function `function` of a row, which names its rights unqualified.
// Used by calls_posix.cpp and libraries_posix.cpp.
#define TAVREL_CALL_FROM_ROW(function, name, result, parameters, arguments, failure, rights) \
  result function parameters {                                                               \
    using namespace ::tavrel::platform;                                                      \
    if (ShouldFail(Call::name)) return failure;                                              \
    if (!RightsHeld<rights> arguments) return RefusedValue<Call::name, result>(failure);     \
    return Answer##name arguments;                                                           \
  }
