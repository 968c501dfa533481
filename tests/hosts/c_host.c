/* A C host linked against the module at load time: on Linux through
 * pkg-config and libtavrel.so, on Windows through libtavrel.dll.a (mingw) or
 * tavrel.lib (MSVC). It starts sampling, prints the figures and checks them
 * against the system's own: the memory load, and this program in the process
 * table with its path. Exit status 0 when they agree.
 *   cc c_host.c $(pkg-config --cflags --libs tavrel) -o c_host && ./c_host
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* readlink and nanosleep, also in strict C99 */
#endif
#include <stdio.h>
#include <string.h>
#include <tavrel.h>

#if defined(_WIN32)
#include <windows.h>
#include <wchar.h>

static void SleepMs(int milliseconds) { Sleep((DWORD)milliseconds); }

static int SystemMemoryLoad(void) {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? (int)status.dwMemoryLoad : -1;
}

static uint32_t OwnId(void) { return (uint32_t)GetCurrentProcessId(); }

/* This program's path, as the module names it: case is not significant. */
static int IsOwnPath(const TavrelChar16* path) {
  wchar_t self[MAX_PATH];
  DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
  return length > 0 && length < MAX_PATH && _wcsicmp(self, path) == 0;
}
#else
#include <time.h>
#include <unistd.h>

static void SleepMs(int milliseconds) {
  struct timespec pause;
  pause.tv_sec = milliseconds / 1000;
  pause.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
  nanosleep(&pause, NULL);
}

/* As the kernel counts it: memory not available, of the total. */
static int SystemMemoryLoad(void) {
  FILE* meminfo = fopen("/proc/meminfo", "r");
  char line[256];
  unsigned long long total = 0, available = 0, kib;
  if (meminfo == NULL) return -1;
  while (fgets(line, sizeof line, meminfo) != NULL) {
    if (sscanf(line, "MemTotal: %llu", &kib) == 1) total = kib;
    if (sscanf(line, "MemAvailable: %llu", &kib) == 1) available = kib;
  }
  fclose(meminfo);
  return total == 0 ? -1 : (int)((total - available) * 100 / total);
}

static uint32_t OwnId(void) { return (uint32_t)getpid(); }

/* The record's UTF-16 path against this program's UTF-8 one, for the ASCII
 * paths the test runs from. */
static int IsOwnPath(const TavrelChar16* path) {
  char self[TAVREL_IMAGE_PATH_LENGTH];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ssize_t i;
  if (length <= 0) return 0;
  for (i = 0; i < length; ++i) {
    if (path[i] != (unsigned char)self[i]) return 0;
  }
  return path[length] == 0;
}
#endif

static int Check(int condition, const char* what) {
  if (!condition) fprintf(stderr, "FAIL: %s\n", what);
  return condition;
}

int main(void) {
  int32_t usage[2] = {0, 0};
  ProcessUsageRecord* array = NULL;
  int32_t count = 0;
  int32_t i, own = -1, sorted = 1;
  int waited, memory, ok = 1;

  printf("tavrel %s\n", TAVREL_VERSION_STRING);
  if (!Check(Init() == 1, "Init")) return 1;
  if (!Check(Start() == 1, "Start")) {
    Uninit();
    return 1;
  }
  /* The table fills about two seconds after Start. */
  for (waited = 0; waited < 6000; waited += 100) {
    SleepMs(100);
    if (GetProcessUsage(&array, &count) == 1) break;
  }
  ok &= Check(array != NULL && count > 0, "a process table within six seconds");
  ok &= Check(GetCpuMemoryUsage(usage) == 1, "GetCpuMemoryUsage");
  memory = SystemMemoryLoad();
  printf("cpu %d%%, memory %d%% (the system says %d%%), %d processes\n", (int)usage[0],
         (int)usage[1], memory, (int)count);
  ok &= Check(usage[0] >= 0 && usage[0] <= 100, "a CPU figure within 0..100");
  ok &= Check(usage[1] - memory <= 2 && memory - usage[1] <= 2, "the system's memory load");

  for (i = 0; i < count; ++i) {
    if (i > 0 && array[i - 1].cpuUsage < array[i].cpuUsage) sorted = 0;
    if (array[i].processId == OwnId()) own = i;
  }
  ok &= Check(sorted, "sorted by CPU usage");
  ok &= Check(own >= 0, "this program in the table");
  if (own >= 0) {
    printf("this program: pid %u, %u%%\n", (unsigned)array[own].processId,
           (unsigned)array[own].cpuUsage);
    ok &= Check(IsOwnPath(array[own].imagePath), "this program's path");
  }
  FreeProcessUsage(array); /* not free(): the array is the module's to release */

  Stop();
  Uninit();
  return ok ? 0 : 1;
}
