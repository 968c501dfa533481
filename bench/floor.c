#define _GNU_SOURCE
#include "bench/floor.h"

#include "bench/read_file.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Fields 14 (utime), 15 (stime) and 22 (starttime) of /proc/<pid>/stat,
 * counted after the last ')', since the command name may hold anything. */
static int ParseStat(const char* text, uint64_t* sum) {
  const char* at = strrchr(text, ')');
  if (at == NULL) return -1;
  int field = 2;
  uint64_t found = 0;
  while (*at != 0 && field < 22) {
    if (*at++ != ' ') continue;
    ++field;
    if (field == 14 || field == 15 || field == 22) {
      char* end = NULL;
      found += strtoull(at, &end, 10);
      if (end == at) return -1;
      at = end;
    }
  }
  if (field != 22) return -1;
  *sum += found;
  return 0;
}

int FloorRunCycle(struct FloorCycle* cycle) {
  char text[4096];
  memset(cycle, 0, sizeof *cycle);

  /* The summary line: user nice system idle iowait irq softirq steal. */
  if (ReadSmallFile("/proc/stat", text, sizeof text) <= 0 || strncmp(text, "cpu ", 4) != 0) return -1;
  const char* at = text + 4;
  for (int field = 0; field < 8; ++field) {
    char* end = NULL;
    const uint64_t ticks = strtoull(at, &end, 10);
    if (end == at) break;
    cycle->totalTicks += ticks;
    if (field != 3 && field != 4) cycle->busyTicks += ticks;
    at = end;
  }

  DIR* proc = opendir("/proc");
  if (proc == NULL) return -1;
  char path[300]; /* "/proc/" + a name of up to 255 bytes + "/stat" */
  const struct dirent* entry;
  while ((entry = readdir(proc)) != NULL) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    /* A process that ended since the listing is simply not counted. */
    if (ReadSmallFile(path, text, sizeof text) <= 0) continue;
    if (ParseStat(text, &cycle->timeSum) == 0) ++cycle->processes;
  }
  closedir(proc);
  return 0;
}
