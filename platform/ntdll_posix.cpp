// The native library's functions that need nothing of the system, for builds
// on POSIX systems: implemented once here, exported by the emulation's
// "ntdll.dll" (calls.inc, TAVREL_NTDLL_EMULATED).

#include "win32/win32.h"

void NTAPI RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  const size_t length = source == nullptr ? 0 : wcslen(source);
  // As the native function does, a text longer than a counted string can
  // describe is cut to the longest length it can.
  const size_t bytes = length * 2 > 0xFFFC ? 0xFFFC : length * 2;
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(source == nullptr ? 0 : bytes + 2);
  destination->Buffer = const_cast<PWSTR>(source);
}
