// The room the task iterator's records are read into. For the Linux
// backend only.
#pragma once

#include <atomic>
#include <cstddef>

#include "linux/task_iterator_linux.h"
#include "win32/win32.h"

namespace tavrel::platform {

struct TaskRecordMapping;  // the mapping's head, the records' own

// Records, and after them room for as many of their numbers, in one mapping
// of the system's, not taken from the heap it shares with the host: a
// megabyte or more at a time, which the host's allocator would otherwise
// map and unmap for us, changing the sizes it maps at for the host's own
// blocks. The lookup searches the numbers, a fortieth of the records'
// bytes, so that the cycle's lookups find them in the caches.
//
// The mapping carries its own size, and one pointer names it: growing it
// and letting it go each change that pointer by one store, after the new
// mapping is whole. A host thread that forks at any moment of either thus
// leaves the child one whole mapping and the size it was mapped at (the
// one the other side of the store would name stays mapped in the child,
// unnamed), so the child's use and letting go of the records stay inside
// what was mapped. The records hold no link: whatever a parent thread was
// writing into them is only data, which the child's next reading writes
// over.
//
// Constant-initialised; not safe for concurrent calls (the caller's lock).
class TaskRecords {
 public:
  // The records, and as many numbers after them; null while none are held.
  TavrelTaskRecord* Records() const;
  DWORD* Numbers() const;
  // How many records, and numbers, the room holds.
  size_t Room() const;

  // Room for `wanted` records, the first `heldBytes` bytes of the records
  // kept; false without memory (the records held stay as they were).
  bool Reserve(size_t wanted, size_t heldBytes);
  // Unmaps the room.
  void Free();

 private:
  std::atomic<TaskRecordMapping*> mapping_{nullptr};
};

}  // namespace tavrel::platform
