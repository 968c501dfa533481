/* Sleeping child processes, to give a machine as many processes as a
 * benchmark wants. Each child waits in pause() until it is killed, and is
 * killed by the kernel should its parent end first. */
#ifndef TAVREL_BENCH_SLEEPERS_H
#define TAVREL_BENCH_SLEEPERS_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts `count` children into pids[0..count). Returns how many started. */
int SleepersStart(int count, pid_t* pids);
/* The same, each child started with posix_spawn as /bin/sleep, which runs no
 * fork handler of this process; a child ends after an hour should it outlive
 * its parent. */
int SleepersSpawn(int count, pid_t* pids);
/* Kills and reaps the children started. */
void SleepersStop(const pid_t* pids, int count);

#ifdef __cplusplus
}
#endif

#endif /* TAVREL_BENCH_SLEEPERS_H */
