// Portable.
#include "text/bounded_string.h"

#include <cstdarg>
#include <cwchar>

namespace tavrel {

void BoundedCopy(WCHAR* destination, size_t capacity, const WCHAR* source) {
  if (capacity == 0 || capacity > kMaxBoundedCapacity) return;
  size_t copied = 0;
  while (copied < capacity && source[copied] != 0) {
    destination[copied] = source[copied];
    ++copied;
  }
  destination[copied == capacity ? capacity - 1 : copied] = 0;
}

HRESULT BoundedFormat(WCHAR* destination, size_t capacity, const WCHAR* format, ...) {
  if (capacity == 0 || capacity > kMaxBoundedCapacity) return STRSAFE_E_INVALID_PARAMETER;
  const size_t limit = capacity - 1;
  va_list arguments;
  va_start(arguments, format);
  const int written = _vsnwprintf(destination, limit, format, arguments);
  va_end(arguments);
  if (written < 0 || static_cast<size_t>(written) > limit) {
    destination[limit] = 0;
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  // The formatter leaves out the terminator when the text fills the limit.
  if (static_cast<size_t>(written) == limit) destination[limit] = 0;
  return S_OK;
}

}  // namespace tavrel
