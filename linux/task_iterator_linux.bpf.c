// SPDX-License-Identifier: MIT OR GPL-2.0-only
/* The task iterator the kernel runs for the Linux backend: for every
 * process, the times of all its threads and what its program is, as one
 * record (task_iterator_linux.h). Built for BPF with
 * CO-RE: the kernel types below name only the fields read, and the loader
 * has them relocated to where the running kernel keeps them, so one build
 * serves every kernel that describes itself (BTF). */
#include <linux/types.h>
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>

#include "task_iterator_linux.h"

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)
struct list_head {
  struct list_head *next;
};
struct seqcount {
  unsigned int sequence;
};
struct seqcount_spinlock {
  struct seqcount seqcount;
};
struct seqlock {
  struct seqcount_spinlock seqcount;
};
struct prev_cputime {
  __u64 utime;
  __u64 stime;
};
struct sched_entity {
  __u64 sum_exec_runtime;
};
struct signal_struct {
  int nr_threads;
  struct list_head thread_head;
  struct seqlock stats_lock;
  __u64 utime;
  __u64 stime;
  unsigned long long sum_sched_runtime;
  struct prev_cputime prev_cputime;
};
struct super_block {
  unsigned int s_dev;
};
struct inode {
  unsigned long i_ino;
  struct super_block *i_sb;
};
struct file {
  struct inode *f_inode;
};
struct mm_struct {
  unsigned long start_code;
  unsigned long end_code;
  struct file *exe_file;
};
/* Only its number is read; the entries of pid->numbers lie as far apart as
 * the running kernel's whole struct is long (bpf_core_type_size). */
struct upid {
  int nr;
};
struct pid {
  unsigned int level;
  struct upid numbers[1];
};
struct task_struct {
  unsigned int __state;
  unsigned int flags;
  int exit_state;
  int pid;
  int tgid;
  struct sched_entity se;
  __u64 utime;
  __u64 stime;
  __u64 start_boottime;
  char comm[16];
  __u64 self_exec_id;
  struct pid *thread_pid;
  struct mm_struct *mm;
  struct signal_struct *signal;
  struct list_head thread_node;
};
struct seq_file;
struct bpf_iter_meta {
  struct seq_file *seq;
};
struct bpf_iter__task {
  struct bpf_iter_meta *meta;
  struct task_struct *task;
};
#pragma clang attribute pop

/* The threads of a process with more than one, walked one a step: the
 * list's entries are reached by address, so each is read with a probe. */
struct ThreadWalk {
  __u64 node;    /* the thread list's entry of the thread to visit */
  __u64 head;    /* the list's head, in the process's signal_struct */
  __u64 offset;  /* of the list's entry in a task */
  __u64 userTime, systemTime, runTime;
  __u32 threads;
};

static long VisitThread(__u32 index, void *context) {
  struct ThreadWalk *walk = context;
  if (walk->node == walk->head || walk->node == 0) return 1;
  struct task_struct *thread = (struct task_struct *)(walk->node - walk->offset);
  walk->userTime += BPF_CORE_READ(thread, utime);
  walk->systemTime += BPF_CORE_READ(thread, stime);
  walk->runTime += BPF_CORE_READ(thread, se.sum_exec_runtime);
  walk->threads++;
  struct list_head *next = 0;
  bpf_probe_read_kernel(&next, sizeof next, (void *)walk->node);
  walk->node = (__u64)next;
  return 0;
}

/* The process's number in the pid namespace of the reader, the process
 * running this program: in the first namespace its number of the kernel's;
 * in another, the entry of the reader's level in the numbers of its pid,
 * which holds one for each level from the first to its own. 0 where it has
 * none there (the iterator walks the reader's namespace, so never). */
static __u32 NumberSeenByReader(struct task_struct *task) {
  struct task_struct *reader = bpf_get_current_task_btf();
  const unsigned int level = reader->thread_pid->level;
  if (level == 0) return (__u32)task->tgid;
  struct pid *pid = task->thread_pid;
  if (pid == 0 || pid->level < level) return 0;
  const __u64 entry = (__u64)&pid->numbers + (__u64)level * bpf_core_type_size(struct upid) +
                      bpf_core_field_offset(struct upid, nr);
  int number = 0;
  bpf_probe_read_kernel(&number, sizeof number, (const void *)entry);
  return (__u32)number;
}

SEC("iter/task")
int tavrel_tasks(struct bpf_iter__task *context) {
  struct task_struct *task = context->task;
  /* Once a process, at its leader; the end of the walk comes without one. */
  if (task == 0 || task->pid != task->tgid) return 0;
  /* The fields are read where the task's pointers lead, each load checked
   * by the kernel as it runs (a pointer that is gone reads as 0). */
  struct TavrelTaskRecord record = {};
  record.processId = NumberSeenByReader(task);
  record.flags = task->flags;
  record.state = task->__state;
  record.exitState = (__u32)task->exit_state;
  record.startBoottime = task->start_boottime;
  /* One more at every exec, made by the task that then leads the process. */
  record.programsStarted = task->self_exec_id;
  __builtin_memcpy(record.command, task->comm, sizeof record.command);

  /* What ended threads left and every live thread, read between two equal
   * even counts of the statistics lock, which a thread's exit takes while it
   * moves its times from the thread to the process. */
  struct signal_struct *signal = task->signal;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const unsigned int before = signal->stats_lock.seqcount.seqcount.sequence;
    __u64 userTime = signal->utime, systemTime = signal->stime;
    __u64 runTime = signal->sum_sched_runtime;
    __u32 threads = 1;
    if (signal->nr_threads <= 1) {
      /* The leader alone. */
      userTime += task->utime;
      systemTime += task->stime;
      runTime += task->se.sum_exec_runtime;
    } else {
      struct ThreadWalk walk = {};
      walk.head = (__u64)&signal->thread_head;
      walk.offset = bpf_core_field_offset(struct task_struct, thread_node);
      walk.node = (__u64)signal->thread_head.next;
      bpf_loop(1 << 22, VisitThread, &walk, 0);
      userTime += walk.userTime;
      systemTime += walk.systemTime;
      runTime += walk.runTime;
      threads = walk.threads;
    }
    const unsigned int after = signal->stats_lock.seqcount.seqcount.sequence;
    record.userTime = userTime;
    record.systemTime = systemTime;
    record.runTime = runTime;
    record.threads = threads;
    if ((before & 1) == 0 && before == after) break;
  }
  record.previousUserTime = signal->prev_cputime.utime;
  record.previousSystemTime = signal->prev_cputime.stime;

  struct mm_struct *memory = task->mm;
  if (memory != 0) {
    record.startCode = memory->start_code;
    record.endCode = memory->end_code;
    struct file *executable = memory->exe_file;
    if (executable != 0) {
      struct inode *inode = executable->f_inode;
      record.executableInode = inode->i_ino;
      record.executableDevice = inode->i_sb->s_dev;
    }
  }
  bpf_seq_write(context->meta->seq, &record, sizeof record);
  return 0;
}

/* The helpers that read kernel memory and write the records are the
 * kernel's GPL-only ones: this program, and this program alone, is offered
 * under the GPL too. */
char LICENSE[] SEC("license") = "Dual MIT/GPL";
