/* The task iterator of a module built without it (no clang or bpftool where
 * it was built): the kernel is never asked, and the Linux backend reads
 * /proc. */
#include "task_iterator_linux.h"

int TavrelAttachTaskIterator(void) { return -1; }

int TavrelOpenTaskReading(int link) {
  (void)link;
  return -1;
}

tavrel_u64 TavrelIteratorLinkIdentity(int descriptor) {
  (void)descriptor;
  return 0;
}
