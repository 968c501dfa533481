/* The least work one sampling cycle on Linux can do: one read of /proc/stat,
 * one listing of /proc, and one open, read, parse and close of
 * /proc/<pid>/stat for every process listed. No table, no paths, no
 * allocation. The benchmarks and bench/compare hold the module against it. */
#ifndef TAVREL_BENCH_FLOOR_H
#define TAVREL_BENCH_FLOOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct FloorCycle {
  uint64_t busyTicks;  /* all processors, from the summary line of /proc/stat */
  uint64_t totalTicks;
  uint64_t processes;  /* processes whose stat was read and parsed */
  uint64_t timeSum;    /* utime + stime + starttime over them, so nothing is skipped */
};

/* One cycle. 0 on success, -1 when /proc/stat or /proc cannot be read. */
int FloorRunCycle(struct FloorCycle* cycle);

#ifdef __cplusplus
}
#endif

#endif /* TAVREL_BENCH_FLOOR_H */
