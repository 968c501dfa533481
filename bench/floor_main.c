/* tavrel_floor CYCLES [PERIOD_MS]: the floor's cycle, once a period, as the
 * module's sampling thread runs its own: the cycle, then a wait of one
 * period. After each cycle it prints "cycle <n> <processes>" and flushes, so
 * that bench/compare can read this process's CPU time at cycle boundaries. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "bench/floor.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CYCLES [PERIOD_MS]\n", argv[0]);
    return 2;
  }
  const long cycles = strtol(argv[1], NULL, 10);
  const long periodMs = argc > 2 ? strtol(argv[2], NULL, 10) : 1000;
  const struct timespec period = {periodMs / 1000, (periodMs % 1000) * 1000000L};
  for (long n = 1; n <= cycles; ++n) {
    struct FloorCycle cycle;
    if (FloorRunCycle(&cycle) != 0) {
      fprintf(stderr, "cannot read /proc\n");
      return 1;
    }
    printf("cycle %ld %llu\n", n, (unsigned long long)cycle.processes);
    fflush(stdout);
    nanosleep(&period, NULL);
  }
  return 0;
}
