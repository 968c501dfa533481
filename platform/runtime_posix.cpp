// The C run-time's and the shell utility library's string functions for
// 16-bit text, and the environment expansion, as Windows defines them; for
// builds on POSIX systems, where wchar_t is 32 bits and these do not exist.

#include <cstdarg>

#include "platform/backend_posix.h"
#include "platform/kernel_posix.h"
#include "win32/win32_contract.h"

namespace tavrel::platform {

void NTAPI RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  const size_t length = source == nullptr ? 0 : wcslen(source);
  // As the native function does, a text longer than a counted string can
  // describe is cut to the longest length it can.
  const size_t bytes = length * 2 > 0xFFFC ? 0xFFFC : length * 2;
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(source == nullptr ? 0 : bytes + 2);
  destination->Buffer = const_cast<PWSTR>(source);
}

}  // namespace tavrel::platform

using namespace tavrel::platform;

size_t wcslen(const WCHAR* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

int _wcsnicmp(const WCHAR* left, const WCHAR* right, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const WCHAR a = FoldAscii(left[i]);
    const WCHAR b = FoldAscii(right[i]);
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
  return 0;
}

int _vsnwprintf(WCHAR* destination, size_t count, const WCHAR* format, va_list arguments) {
  size_t written = 0;
  bool truncated = false;
  auto put = [&](WCHAR c) {
    if (written < count) {
      destination[written++] = c;
    } else {
      truncated = true;
    }
  };
  for (const WCHAR* f = format; *f != 0 && !truncated; ++f) {
    if (*f != u'%') {
      put(*f);
      continue;
    }
    ++f;
    if (*f == u's') {
      const WCHAR* text = va_arg(arguments, const WCHAR*);
      if (text == nullptr) text = u"(null)";
      for (; *text != 0 && !truncated; ++text) put(*text);
    } else if (*f == u'%') {
      put(u'%');
    } else {
      // Only %s and %% are provided: nothing here formats anything else.
      return -1;
    }
  }
  if (truncated) return -1;
  if (written < count) destination[written] = 0;
  return static_cast<int>(written);
}

LPWSTR PathRemoveBackslashW(LPWSTR path) {
  if (path == nullptr || ShouldFail(Call::PathRemoveBackslashW)) return nullptr;
  const size_t length = wcslen(path);
  if (length == 0) return path;
  WCHAR* last = path + length - 1;
  // A root ("C:\") keeps its backslash.
  const bool root = length == 3 && path[1] == u':' && path[2] == u'\\';
  if (*last == u'\\' && !root) {
    *last = 0;
    return last;
  }
  return last;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr || ShouldFail(Call::ExpandEnvironmentStringsW)) return 0;
  size_t needed = 0;  // characters of the expansion so far, terminator not counted
  auto put = [&](const WCHAR* text, size_t length) {
    for (size_t i = 0; i < length; ++i, ++needed) {
      if (destination != nullptr && needed < size) destination[needed] = text[i];
    }
  };
  const WCHAR* p = source;
  while (*p != 0) {
    if (*p != u'%') {
      put(p++, 1);
      continue;
    }
    const WCHAR* close = p + 1;
    while (*close != 0 && *close != u'%') ++close;
    if (*close == 0) {  // a lone %: the rest stays as it is
      put(p, wcslen(p));
      break;
    }
    const size_t nameLength = static_cast<size_t>(close - p - 1);
    // Room for the value where it will go, if there is room at all.
    WCHAR* value = destination != nullptr && needed < size ? destination + needed : nullptr;
    const size_t room = value != nullptr ? size - needed : 0;
    size_t valueLength = 0;
    if (nameLength > 0 && EnvironmentVariable(p + 1, nameLength, value, room, &valueLength)) {
      needed += valueLength;
    } else {
      // A variable that is not defined stays as written, % signs and all.
      put(p, nameLength + 2);
    }
    p = close + 1;
  }
  ++needed;  // the terminator
  if (destination != nullptr && needed <= size) destination[needed - 1] = 0;
  return static_cast<DWORD>(needed);
}
