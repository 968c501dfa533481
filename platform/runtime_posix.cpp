// The C run-time's string functions for 16-bit text, as msvcrt defines them;
// for builds on POSIX systems, where wchar_t is 32 bits and these do not
// exist. They call nothing of a backend.

#include <cstdarg>

#include "win32/win32.h"
#include "win32/win32_contract.h"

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
