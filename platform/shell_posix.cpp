// The shell utility library's PathRemoveBackslashW and kernel32's
// ExpandEnvironmentStringsW, as Windows defines them, for builds on POSIX
// systems: answered once here, over the values of variables that a backend
// supplies.

#include "platform/calls_posix.h"

namespace tavrel::platform {

LPWSTR AnswerPathRemoveBackslashW(LPWSTR path) {
  if (path == nullptr) return nullptr;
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

DWORD AnswerExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr) return 0;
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

}  // namespace tavrel::platform
