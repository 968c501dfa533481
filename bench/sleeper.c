/* tavrel_sleeper PARENT: one sleeping child of a benchmark. It waits in
 * pause() until it is killed, and is killed by the kernel should PARENT end
 * first. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != (pid_t)atol(argv[1])) return 0; /* the parent ended before prctl */
  for (;;) pause();
}
