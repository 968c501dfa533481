/* The kernel's task iterator, the privileged source of the Linux backend:
 * one record a process, read in one pass over every task. Shared by the
 * program the kernel runs (task_iterator_linux.bpf.c), its loader
 * (task_iterator_linux.c) and the backend that reads the records. C, for all
 * three. */
#ifndef TAVREL_LINUX_TASK_ITERATOR_H
#define TAVREL_LINUX_TASK_ITERATOR_H

#ifdef __bpf__
typedef __u32 tavrel_u32;
typedef __u64 tavrel_u64;
#else
#include <stdint.h>
typedef uint32_t tavrel_u32;
typedef uint64_t tavrel_u64;
#endif

/* One process, as the kernel keeps it, written when the iterator visits its
 * leader. Times in nanoseconds, as the kernel counts them; devices in the
 * kernel's encoding (major << 20 | minor). A field the process lacks (a
 * kernel thread has no memory and no executable) reads 0. */
struct TavrelTaskRecord {
  tavrel_u32 processId;  /* in the pid namespace of the reader */
  tavrel_u32 flags;      /* the task's flags (PF_KTHREAD, ...) */
  tavrel_u32 state;      /* the leader's run state and exit state, */
  tavrel_u32 exitState;  /* as the kernel's task state letters read them */
  tavrel_u64 startBoottime; /* the start, since boot, suspend included */
  /* The times of every live thread summed, plus what ended threads left,
   * read as one consistent whole where the kernel's statistics lock allows;
   * and the split of the last user/system reading the kernel handed out. */
  tavrel_u64 userTime, systemTime, runTime;
  tavrel_u64 previousUserTime, previousSystemTime;
  tavrel_u64 startCode, endCode;  /* the program's code */
  tavrel_u64 executableInode;     /* the file the process runs */
  tavrel_u64 programsStarted;     /* the leader's count of exec calls */
  tavrel_u32 executableDevice;
  tavrel_u32 threads;             /* live threads counted */
  char command[16];               /* the leader's command name */
};

#ifndef __bpf__
#ifdef __cplusplus
extern "C" {
#endif

/* Loads the program and attaches it as an iterator: the link's descriptor,
 * which each reading opens anew, or -1 where the kernel refuses (no BPF, no
 * BTF, not privileged, a kernel too old for the program) or the module was
 * built without the program. Only the link stays open. Asks the kernel
 * whatever the caller's standing: the caller decides first whether to ask. */
int TavrelAttachTaskIterator(void);

/* A new reading of the iterator behind `link`: a descriptor that gives the
 * records one after the other (a read may end inside one), or -1. */
int TavrelOpenTaskReading(int link);

/* Who the iterator's link behind a descriptor is: the kernel's ids of the
 * link and of its program, which no other link or program has while they
 * live; 0 where the descriptor is no iterator's link. */
tavrel_u64 TavrelIteratorLinkIdentity(int descriptor);

#ifdef __cplusplus
}
#endif
#endif

#endif
