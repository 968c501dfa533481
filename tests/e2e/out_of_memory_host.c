/* A C host, which links no C++ run-time, that runs out of memory while the
 * module samples: under an address-space limit just above what it maps, it
 * fills its heap. Its queries must fail as documented and the host live on,
 * a sampling thread started during the fault must survive it, and once the
 * memory is given back the module must sample again.
 *   out_of_memory_host MODULE.so
 * Exit status 0 when all holds; otherwise a line on standard error saying
 * what did not. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "include/tavrel.h"

static TavrelInitFunction init;
static TavrelStartFunction start;
static TavrelStopFunction stop;
static TavrelUninitFunction uninit;
static TavrelGetCpuMemoryUsageFunction getCpuMemoryUsage;
static TavrelGetProcessUsageFunction getProcessUsage;
static TavrelFreeProcessUsageFunction freeProcessUsage;

static int failures = 0;

static void Fail(const char* what) {
  fprintf(stderr, "out_of_memory_host: %s\n", what);
  ++failures;
}

static void SleepMilliseconds(long milliseconds) {
  struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

/* Whether the module's table holds every one of `ids`, waiting up to
 * `milliseconds` for it. */
static int TableHolds(const uint32_t* ids, int idCount, long milliseconds) {
  for (long waited = 0; waited <= milliseconds; waited += 100) {
    ProcessUsageRecord* array = NULL;
    int32_t count = 0;
    if (getProcessUsage(&array, &count) == 1) {
      int found = 0;
      for (int i = 0; i < idCount; ++i) {
        for (int32_t k = 0; k < count; ++k) {
          if (array[k].processId == ids[i]) {
            ++found;
            break;
          }
        }
      }
      freeProcessUsage(array);
      if (found == idCount) return 1;
    }
    SleepMilliseconds(100);
  }
  return 0;
}

/* Blocks taken until the heap is full, linked through their first bytes so
 * that keeping them needs no memory of its own. */
static void* filled = NULL;

static void FillHeap(void) {
  for (size_t size = (size_t)1 << 20; size >= sizeof(void*); size /= 2) {
    for (;;) {
      void** block = malloc(size);
      if (block == NULL) break;
      *block = filled;
      filled = block;
    }
  }
}

static void EmptyHeap(void) {
  while (filled != NULL) {
    void* next = *(void**)filled;
    free(filled);
    filled = next;
  }
}

/* The address space the process maps now, in bytes. */
static unsigned long long MappedBytes(void) {
  FILE* statm = fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  if (statm != NULL) {
    if (fscanf(statm, "%llu", &pages) != 1) pages = 0;
    fclose(statm);
  }
  return pages * (unsigned long long)sysconf(_SC_PAGESIZE);
}

/* A child that sleeps until killed: a process the module has not seen,
 * whose record the sampling thread must find memory for. */
static pid_t StartSleeper(void) {
  const pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  return child;
}

#define BIND(variable, type, name)                               \
  do {                                                           \
    void* entry = dlsym(module, name);                           \
    if (entry == NULL) {                                         \
      fprintf(stderr, "out_of_memory_host: no export %s\n", name); \
      return 2;                                                  \
    }                                                            \
    memcpy(&variable, &entry, sizeof entry);                     \
  } while (0)

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: out_of_memory_host MODULE.so\n");
    return 2;
  }
  /* One heap for every thread, so that filling it leaves the sampling
   * thread none either. */
  mallopt(M_ARENA_MAX, 1);
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "out_of_memory_host: %s\n", dlerror());
    return 2;
  }
  BIND(init, TavrelInitFunction, "Init");
  BIND(start, TavrelStartFunction, "Start");
  BIND(stop, TavrelStopFunction, "Stop");
  BIND(uninit, TavrelUninitFunction, "Uninit");
  BIND(getCpuMemoryUsage, TavrelGetCpuMemoryUsageFunction, "GetCpuMemoryUsage");
  BIND(getProcessUsage, TavrelGetProcessUsageFunction, "GetProcessUsage");
  BIND(freeProcessUsage, TavrelFreeProcessUsageFunction, "FreeProcessUsage");

  const uint32_t self = (uint32_t)getpid();
  if (init() != 1 || start() != 1) Fail("Init or Start failed with memory to spare");
  if (!TableHolds(&self, 1, 5000)) Fail("no table with this host in it before the fault");
  /* Stopped, so that the next Start comes during the fault. */
  stop();
  /* A little memory kept back, for Start to be able to start at all. */
  void* reserve = malloc(64 * 1024);

  struct rlimit limit = {0, 0};
  getrlimit(RLIMIT_AS, &limit);
  const struct rlimit unlimited = limit;
  limit.rlim_cur = MappedBytes() + (8u << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) Fail("cannot limit the address space");
  FillHeap();
  const pid_t sleeper = StartSleeper();

  /* Out of memory: the array cannot be had. */
  ProcessUsageRecord* array = NULL;
  int32_t count = -1;
  if (getProcessUsage(&array, &count) != 0 || array != NULL || count != -1) {
    Fail("GetProcessUsage gave an array, or wrote something, without memory");
  }
  int32_t usage[2] = {0, 0};
  if (getCpuMemoryUsage(usage) != 1) Fail("GetCpuMemoryUsage failed without memory");

  /* Sampling starts in the fault, with what was kept back, and its cycles
   * run out of memory for the records of new processes and their arrays. */
  free(reserve);
  const int started = start();
  if (started != 1) Fail("Start failed with a little memory left");
  SleepMilliseconds(3500);
  if (getProcessUsage(&array, &count) == 1) freeProcessUsage(array);

  /* Memory back: the thread that lived through the fault samples again and
   * finds the process it had no memory for. */
  EmptyHeap();
  setrlimit(RLIMIT_AS, &unlimited);
  const uint32_t both[2] = {self, (uint32_t)sleeper};
  if (started == 1 && !TableHolds(both, 2, 6000)) {
    Fail("no table with the new process once memory was back");
  }
  stop();
  uninit();
  kill(sleeper, SIGKILL);
  waitpid(sleeper, NULL, 0);
  dlclose(module);
  if (failures == 0) printf("out_of_memory_host: the host lived through the fault\n");
  return failures == 0 ? 0 : 1;
}
