/* tavrel_compare_host LIBRARY CYCLES: a host of the module, for
 * bench/compare. Loads libtavrel.so, calls Init and Start, finds the
 * sampling thread (the one task that Start added), and measures its CPU time
 * over CYCLES steady sampling cycles: from the quiet half second before the
 * third cycle (the first lays the CPU baseline, the second fills the table and
 * looks up every path) to the end of the last one measured.
 *
 * The thread's time is read from /proc/self/task/<tid>/stat (utime + stime,
 * clock ticks) and, where the kernel keeps it, from .../schedstat (the same
 * run time in nanoseconds). Cycles are counted as the bursts of run time the
 * thread shows, polled every 5 ms; without schedstat they are counted by the
 * clock. Prints key=value lines, then Stop and Uninit. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bench/read_file.h"
#include "include/tavrel.h"

#define kMaxTasks 256

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

static void SleepSeconds(double seconds) {
  struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&pause, NULL);
}

/* A "Name:   value kB" line of /proc/self/status, in KiB; -1 without it. */
static long StatusKib(const char* name) {
  char text[8192];
  if (ReadSmallFile("/proc/self/status", text, sizeof text) <= 0) return -1;
  const char* line = strstr(text, name);
  return line != NULL ? strtol(line + strlen(name), NULL, 10) : -1;
}

static int ListTasks(int* tids) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return 0;
  int count = 0;
  const struct dirent* entry;
  while ((entry = readdir(tasks)) != NULL && count < kMaxTasks) {
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') tids[count++] = atoi(entry->d_name);
  }
  closedir(tasks);
  return count;
}

/* utime + stime of a task, in clock ticks; -1 when it cannot be read. */
static long long StatTicks(int tid) {
  char path[64], text[4096];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  if (ReadSmallFile(path, text, sizeof text) <= 0) return -1;
  const char* at = strrchr(text, ')');
  if (at == NULL) return -1;
  long long ticks = 0;
  for (int field = 2; *at != 0 && field < 15;) {
    if (*at++ != ' ') continue;
    if (++field == 14 || field == 15) ticks += strtoll(at, NULL, 10);
  }
  return ticks;
}

/* The task's run time in nanoseconds; -1 without schedstat. */
static long long RunNanoseconds(int tid) {
  char path[64], text[256];
  snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  if (ReadSmallFile(path, text, sizeof text) <= 0) return -1;
  return strtoll(text, NULL, 10);
}

static int CompareLongLong(const void* left, const void* right) {
  const long long a = *(const long long*)left, b = *(const long long*)right;
  return (a > b) - (a < b);
}

#define BIND(name)                                                                   \
  name##Function name = (name##Function)dlsym(library, #name);                      \
  if (name == NULL) {                                                                \
    fprintf(stderr, "no export %s\n", #name);                                        \
    return 1;                                                                        \
  }

typedef TavrelInitFunction InitFunction;
typedef TavrelStartFunction StartFunction;
typedef TavrelStopFunction StopFunction;
typedef TavrelUninitFunction UninitFunction;
typedef TavrelGetProcessUsageFunction GetProcessUsageFunction;

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY CYCLES\n", argv[0]);
    return 2;
  }
  const int cycles = atoi(argv[2]);
  const long rssBeforeLoad = StatusKib("VmRSS:");
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  BIND(Init)
  BIND(Start)
  BIND(Stop)
  BIND(Uninit)
  BIND(GetProcessUsage)

  int before[kMaxTasks], after[kMaxTasks];
  const int beforeCount = ListTasks(before);
  if (Init() != 1 || Start() != 1) {
    fprintf(stderr, "the module did not start\n");
    return 1;
  }
  const double started = Now();
  const int afterCount = ListTasks(after);
  int tid = 0;
  for (int i = 0; i < afterCount; ++i) {
    int known = 0;
    for (int j = 0; j < beforeCount; ++j) known |= after[i] == before[j];
    if (!known) tid = tid == 0 ? after[i] : -1;
  }
  if (tid <= 0) {
    fprintf(stderr, "cannot tell the sampling thread\n");
    return 1;
  }

  /* Half way between the second cycle (about 2 s after Start) and the third. */
  SleepSeconds(2.5 - (Now() - started));
  const double windowStart = Now();
  const long long startTicks = StatTicks(tid);
  long long last = RunNanoseconds(tid);
  const long long startNanoseconds = last;
  const int precise = last >= 0;
  long long* burstCosts = calloc((size_t)cycles + 1, sizeof *burstCosts);
  if (burstCosts == NULL) return 1;
  int bursts = 0;
  double lastRise = 0;
  long long burstStart = last;
  if (precise) {
    /* A burst ends once the run time has stood still for 300 ms; cycles are
     * a second apart. */
    for (;;) {
      SleepSeconds(0.005);
      const long long now = RunNanoseconds(tid);
      const double at = Now();
      if (at - windowStart > 2.0 * cycles + 10) {
        fprintf(stderr, "the sampling thread ran %d cycles in %.0f s\n", bursts, at - windowStart);
        return 1;
      }
      if (now > last) {
        if (lastRise == 0 || at - lastRise > 0.3) {
          if (lastRise != 0) burstCosts[bursts++] = last - burstStart;
          burstStart = last;
          if (bursts == cycles) break;
        }
        lastRise = at;
        last = now;
      } else if (lastRise != 0 && at - lastRise > 0.3 && bursts == cycles - 1) {
        burstCosts[bursts++] = last - burstStart;
        break;
      }
    }
  } else {
    SleepSeconds((double)cycles);
  }
  const double windowEnd = Now();
  const long long endTicks = StatTicks(tid);
  const long long endNanoseconds = precise ? last : -1;

  ProcessUsageRecord* records = NULL;
  int32_t recordCount = 0;
  if (GetProcessUsage(&records, &recordCount) == 1) free(records);
  const long rssAfter = StatusKib("VmRSS:");
  const long hwm = StatusKib("VmHWM:");
  Stop();
  Uninit();

  printf("tid=%d\n", tid);
  printf("cycles=%d\n", cycles);
  printf("cycles_counted_by=%s\n", precise ? "bursts" : "clock");
  printf("window_s=%.3f\n", windowEnd - windowStart);
  printf("cpu_ticks=%lld\n", endTicks - startTicks);
  printf("clock_ticks_per_s=%ld\n", sysconf(_SC_CLK_TCK));
  printf("cpu_ns=%lld\n", precise ? endNanoseconds - startNanoseconds : -1);
  if (precise) {
    qsort(burstCosts, (size_t)cycles, sizeof *burstCosts, CompareLongLong);
    printf("cycle_ns_min=%lld\n", burstCosts[0]);
    printf("cycle_ns_median=%lld\n", burstCosts[cycles / 2]);
    printf("cycle_ns_max=%lld\n", burstCosts[cycles - 1]);
  }
  printf("records=%d\n", recordCount);
  printf("rss_before_load_kib=%ld\n", rssBeforeLoad);
  printf("rss_after_kib=%ld\n", rssAfter);
  printf("hwm_kib=%ld\n", hwm);
  free(burstCosts);
  return 0;
}
