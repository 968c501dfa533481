/* Loads the task iterator (task_iterator_linux.bpf.c) from the light
 * skeleton bpftool made of it at build time: the program and the kernel's
 * relocation of it travel inside the module, and the kernel applies them,
 * so loading needs nothing but the bpf system call; no BPF library is
 * linked or looked for. The skeleton's loader code (libbpf's
 * skel_internal.h and what bpftool writes) is compiled in, under its BSD
 * licence. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "task_iterator_linux.h"
#include "task_iterator_linux.lskel.h"

int TavrelAttachTaskIterator(void) {
  /* The loader takes a descriptor of 0 for none (the skeleton's own attach
   * and closes do, and so may its program's cleanup): while the host has 0
   * closed, it is held here, so that nothing loading opens lands on it. */
  int placeholder = -1;
  if (fcntl(0, F_GETFD) < 0 && errno == EBADF) {
    placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  /* The skeleton as its open makes it, but on the stack: loading takes
   * nothing from the heap the module shares with its host. */
  struct tavrel_tasks skeleton;
  memset(&skeleton, 0, sizeof skeleton);
  skeleton.ctx.sz = (__u32)((char*)&skeleton.links - (char*)&skeleton);
  int link = -1;
  if (tavrel_tasks__load(&skeleton) == 0) {
    /* The program's descriptor is the loader's answer only where it loaded;
     * the link holds the program once made. */
    const int program = skeleton.progs.tavrel_tasks.prog_fd;
    if (program >= 0) {
      const int made = skel_link_create(program, 0, BPF_TRACE_ITER);
      link = made >= 0 ? made : -1;
      close(program);
    }
  }
  if (placeholder >= 0) close(placeholder);
  return link;
}

int TavrelOpenTaskReading(int link) {
  union bpf_attr attributes;
  memset(&attributes, 0, sizeof attributes);
  attributes.iter_create.link_fd = (__u32)link;
  const int reading = skel_sys_bpf(BPF_ITER_CREATE, &attributes, sizeof attributes);
  return reading >= 0 ? reading : -1;
}

tavrel_u64 TavrelIteratorLinkIdentity(int descriptor) {
  struct bpf_link_info info;
  memset(&info, 0, sizeof info);
  union bpf_attr attributes;
  memset(&attributes, 0, sizeof attributes);
  attributes.info.bpf_fd = (__u32)descriptor;
  attributes.info.info_len = sizeof info;
  attributes.info.info = (__u64)(unsigned long)&info;
  if (descriptor < 0 || skel_sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &attributes, sizeof attributes) != 0) {
    return 0;
  }
  if (info.type != BPF_LINK_TYPE_ITER || info.id == 0) return 0;
  return (tavrel_u64)info.prog_id << 32 | info.id;
}
