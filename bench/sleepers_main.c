/* tavrel_sleepers N: starts N sleeping children by posix_spawn, prints
 * "ready <started>", and ends them when its standard input closes (killed,
 * it leaves them to end after their hour). bench/compare runs it for the
 * whole comparison. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "bench/sleepers.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s N\n", argv[0]);
    return 2;
  }
  const int count = atoi(argv[1]);
  pid_t* pids = calloc(count > 0 ? (size_t)count : 1, sizeof *pids);
  if (pids == NULL) return 1;
  const int started = SleepersSpawn(count, pids);
  printf("ready %d\n", started);
  fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  SleepersStop(pids, started);
  free(pids);
  return started == count ? 0 : 1;
}
