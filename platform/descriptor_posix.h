// File descriptors, owned like every other handle. For the POSIX platform
// layer only.
#pragma once

#include <unistd.h>

#include "platform/scoped_handle.h"

namespace tavrel::platform {

struct DescriptorTraits {
  using Handle = int;
  static Handle None() { return -1; }
  static bool IsValid(Handle descriptor) { return descriptor >= 0; }
  static void Close(Handle descriptor) { close(descriptor); }
};
using ScopedDescriptor = ScopedHandle<DescriptorTraits>;

}  // namespace tavrel::platform
