// Truncating, always-terminating wide-string copy and formatting: every path
// operation of the module goes through these. Portable.
#pragma once

#include <cstddef>

#include "win32/win32.h"

#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER (static_cast<HRESULT>(0x8007007AL))
#endif
#ifndef STRSAFE_E_INVALID_PARAMETER
#define STRSAFE_E_INVALID_PARAMETER (static_cast<HRESULT>(0x80070057L))
#endif

namespace tavrel {

// The largest capacity either accepts; larger ones are refused, as by the
// SDK's safe-string functions.
constexpr size_t kMaxBoundedCapacity = 0x7FFFFFFF;

// Copies `source` into `destination` of `capacity` characters: the first
// min(length, capacity - 1) characters and a NUL; what follows the NUL is
// untouched. A cut that would fall between the two halves of a UTF-16 pair
// falls before the pair, one character shorter. Capacity 0, or above the
// maximum, writes nothing. Source and destination must not overlap.
void BoundedCopy(WCHAR* destination, size_t capacity, const WCHAR* source);

// Formats into `destination` of `capacity` characters, %s taking a wide
// string: the first min(length, capacity - 1) characters of the text and a
// NUL, a cut text ending before a high surrogate in the last place (so never
// inside a UTF-16 pair). S_OK when the whole text fit;
// STRSAFE_E_INSUFFICIENT_BUFFER when it was cut; STRSAFE_E_INVALID_PARAMETER,
// writing nothing, for capacity 0 or above the maximum.
HRESULT BoundedFormat(WCHAR* destination, size_t capacity, const WCHAR* format, ...);

}  // namespace tavrel
