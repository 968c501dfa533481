/*
 * Starts sleeping children by fork or posix_spawn and ends them with SIGKILL. Both starters stop
 * at the first failure, so the count they return, not the one asked for, is what SleepersStop may
 * be given.
 */
#define _GNU_SOURCE
#include "bench/sleepers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int SleepersStart(int count, pid_t* pids) {
  const pid_t parent = getpid();
  int started = 0;
  for (; started < count; ++started) {
    const pid_t child = fork();
    if (child < 0) break;
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);  /* the parent ended before prctl */
      for (;;) pause();
    }
    pids[started] = child;
  }
  return started;
}

int SleepersSpawn(int count, pid_t* pids) {
  static char program[] = "/bin/sleep";
  static char seconds[] = "3600";
  char* arguments[] = {program, seconds, NULL};
  char* environment[] = {NULL};
  int started = 0;
  for (; started < count; ++started) {
    if (posix_spawn(&pids[started], program, NULL, NULL, arguments, environment) != 0) break;
  }
  return started;
}

void SleepersStop(const pid_t* pids, int count) {
  for (int i = 0; i < count; ++i) kill(pids[i], SIGKILL);
  /* Reaping waits until every child has been signalled, so they die side by side rather than one
     by one. */
  for (int i = 0; i < count; ++i) waitpid(pids[i], NULL, 0);
}
