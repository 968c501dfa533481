// Portable.
#include "text/bounded_string.h"

#include <cstdarg>
#include <cwchar>

#include "text/utf.h"

namespace tavrel {

void BoundedCopy(WCHAR* destination, size_t capacity, const WCHAR* source) {
  if (capacity == 0 || capacity > kMaxBoundedCapacity) return;
  const size_t limit = capacity - 1;
  size_t copied = 0;
  while (copied < limit && source[copied] != 0) {
    destination[copied] = source[copied];
    ++copied;
  }
  // Cut before a pair, never between its halves: hosts cannot decode half a
  // pair.
  if (copied == limit && copied > 0 && IsHighSurrogate(source[copied - 1]) &&
      IsLowSurrogate(source[copied])) {
    --copied;
  }
  destination[copied] = 0;
}

HRESULT BoundedFormat(WCHAR* destination, size_t capacity, const WCHAR* format, ...) {
  if (capacity == 0 || capacity > kMaxBoundedCapacity) return STRSAFE_E_INVALID_PARAMETER;
  const size_t limit = capacity - 1;
  va_list arguments;
  va_start(arguments, format);
  const int written = _vsnwprintf(destination, limit, format, arguments);
  va_end(arguments);
  if (written < 0 || static_cast<size_t>(written) > limit) {
    // The formatter does not say what followed the cut: a high surrogate in
    // the last place is the first half of a pair (or half of nothing), and
    // goes with the rest.
    const size_t end = limit > 0 && IsHighSurrogate(destination[limit - 1]) ? limit - 1 : limit;
    destination[end] = 0;
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  // The formatter leaves out the terminator when the text fills the limit.
  if (static_cast<size_t>(written) == limit) destination[limit] = 0;
  return S_OK;
}

}  // namespace tavrel
