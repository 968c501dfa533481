// File descriptors, owned like every other handle, and the reads the POSIX
// platform layer makes through them. For the POSIX platform layer only.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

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

}  // namespace tavrel::platform
