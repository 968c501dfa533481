// File descriptors, owned like every other handle, and the reads the POSIX
// platform layer makes through them. For the POSIX platform layer only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include "win32/scoped_handle.h"

namespace tavrel::platform {

struct DescriptorTraits {
  using Handle = int;
  static Handle None() { return -1; }
  static bool IsValid(Handle descriptor) { return descriptor >= 0; }
  static void Close(Handle descriptor) { close(descriptor); }
};
using ScopedDescriptor = ScopedHandle<DescriptorTraits>;

// One read of up to `size` bytes at `offset`, retried while a signal
// interrupts it: the bytes read (0 at the end of the file), or -1.
inline ssize_t ReadAt(int descriptor, char* buffer, size_t size, off_t offset) {
  for (;;) {
    const ssize_t count = pread(descriptor, buffer, size, offset);
    if (count >= 0 || errno != EINTR) return count;
  }
}

// Reads a file from its start until it ends or `size` bytes are held: the
// bytes held, or -1 when a read fails.
inline ssize_t ReadWhole(int descriptor, char* buffer, size_t size) {
  size_t held = 0;
  while (held < size) {
    const ssize_t count = ReadAt(descriptor, buffer + held, size - held, static_cast<off_t>(held));
    if (count < 0) return -1;
    if (count == 0) break;
    held += static_cast<size_t>(count);
  }
  return static_cast<ssize_t>(held);
}

// Calls each(line) for every line of a file, without its newline, until each
// returns false. A line longer than the buffer (the interrupt counts of
// /proc/stat on a large machine, a mount's options) is given cut to the
// buffer, its rest skipped. False when the file cannot be read, errno set.
// The path is taken relative to `directory` (AT_FDCWD: as open takes it).
template <typename Each>
bool ForEachLineAt(int directory, const char* path, Each each) {
  ScopedDescriptor file(openat(directory, path, O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  char buffer[4096];
  size_t held = 0;
  off_t offset = 0;
  bool skipping = false;
  for (;;) {
    const ssize_t count = ReadAt(file.get(), buffer + held, sizeof buffer - held, offset);
    if (count < 0) return false;
    if (count == 0) {
      if (held > 0 && !skipping) each(std::string_view(buffer, held));
      return true;
    }
    held += static_cast<size_t>(count);
    offset += count;
    size_t start = 0;
    while (const void* newline = std::memchr(buffer + start, '\n', held - start)) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(newline) - buffer);
      if (!skipping && !each(std::string_view(buffer + start, end - start))) return true;
      skipping = false;
      start = end + 1;
    }
    std::memmove(buffer, buffer + start, held - start);
    held -= start;
    if (held == sizeof buffer) {
      if (!skipping && !each(std::string_view(buffer, held))) return true;
      skipping = true;
      held = 0;
    }
  }
}

template <typename Each>
bool ForEachLine(const char* path, Each each) {
  return ForEachLineAt(AT_FDCWD, path, each);
}

}  // namespace tavrel::platform
