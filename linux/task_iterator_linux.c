/* Loads the task iterator (task_iterator_linux.bpf.c) from the light
 * skeleton bpftool made of it at build time: the program and the kernel's
 * relocation of it travel inside the module, and the kernel applies them,
 * so loading needs nothing but the bpf system call; no BPF library is
 * linked or looked for. */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "task_iterator_linux.h"
#include "task_iterator_linux.lskel.h"

int TavrelAttachTaskIterator(void) {
  /* The skeleton as its open makes it, but on the stack: loading takes
   * nothing from the heap the module shares with its host. */
  struct tavrel_tasks skeleton;
  memset(&skeleton, 0, sizeof skeleton);
  skeleton.ctx.sz = (__u32)((char*)&skeleton.links - (char*)&skeleton);
  int link = -1;
  if (tavrel_tasks__load(&skeleton) == 0 && tavrel_tasks__attach(&skeleton) == 0) {
    link = skeleton.links.tavrel_tasks_fd;
  }
  /* The link holds the program. */
  skel_closenz(skeleton.progs.tavrel_tasks.prog_fd);
  return link;
}

int TavrelOpenTaskReading(int link) {
  union bpf_attr attributes;
  memset(&attributes, 0, sizeof attributes);
  attributes.iter_create.link_fd = (__u32)link;
  const int reading = skel_sys_bpf(BPF_ITER_CREATE, &attributes, sizeof attributes);
  return reading >= 0 ? reading : -1;
}
