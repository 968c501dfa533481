/* A process that puts another file in place of its executable, as any
 * process may in a user namespace of its own, where it holds every
 * capability: "masquerade FILE REPORT" moves its own mappings of its
 * executable to anonymous memory (the kernel lets the link change only once
 * no mapping of the old file is left), sets FILE as its executable with
 * prctl(PR_SET_MM_MAP), keeping every address it had, writes "ready" to the
 * descriptor REPORT, and waits to be killed. Where a step fails it writes
 * "<step> <errno>" there instead and ends. Built static, so that its only
 * file mappings are its own. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/prctl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static int report = -1;

static int Fail(const char *step) {
  dprintf(report, "%s %d\n", step, errno);
  return 1;
}

struct Mapping {
  unsigned long start, end;
  int protection;
};

/* Every mapping of `path`, at most `room`: their number, or -1. */
static int MappingsOf(const char *path, struct Mapping *mappings, int room) {
  FILE *maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return -1;
  int count = 0;
  char line[4096 + 256];
  while (count < room && fgets(line, sizeof line, maps) != NULL) {
    unsigned long start, end;
    char rights[8];
    int name = 0;
    if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, rights, &name) < 3 || name == 0) {
      continue;
    }
    line[strcspn(line, "\n")] = 0;
    if (strcmp(line + name, path) != 0) continue;
    mappings[count].start = start;
    mappings[count].end = end;
    mappings[count].protection = (rights[0] == 'r' ? PROT_READ : 0) |
                                 (rights[1] == 'w' ? PROT_WRITE : 0) |
                                 (rights[2] == 'x' ? PROT_EXEC : 0);
    ++count;
  }
  fclose(maps);
  return count;
}

/* Fields 1 to 52 of /proc/self/stat (the state, 3, reads 0). */
static int ReadStat(unsigned long long *fields) {
  char text[4096];
  const int file = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  const ssize_t length = read(file, text, sizeof text - 1);
  close(file);
  if (length <= 0) return -1;
  text[length] = 0;
  char *at = strrchr(text, ')');
  if (at == NULL || at[1] != ' ') return -1;
  at += 4; /* ") S " */
  for (int field = 4; field <= 52 && *at != 0; ++field) {
    fields[field] = strtoull(at, &at, 10);
    while (*at == ' ') ++at;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  report = atoi(argv[2]);
  if (unshare(CLONE_NEWUSER) != 0) return Fail("unshare");

  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return Fail("readlink");
  self[length] = 0;
  struct Mapping mappings[32];
  const int count = MappingsOf(self, mappings, 32);
  if (count <= 0) return Fail("maps");
  for (int i = 0; i < count; ++i) {
    /* Copied as it stands and put in its place in one step: the code that
     * runs here runs on from the copy. */
    const size_t size = mappings[i].end - mappings[i].start;
    void *copy = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return Fail("mmap");
    if (mappings[i].protection & PROT_READ) memcpy(copy, (void *)mappings[i].start, size);
    if (mprotect(copy, size, mappings[i].protection) != 0) return Fail("mprotect");
    if (mremap(copy, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, (void *)mappings[i].start) ==
        MAP_FAILED) {
      return Fail("mremap");
    }
  }

  unsigned long long fields[53] = {0};
  if (ReadStat(fields) != 0) return Fail("stat");
  struct prctl_mm_map map;
  memset(&map, 0, sizeof map);
  map.start_code = fields[26];
  map.end_code = fields[27];
  map.start_stack = fields[28];
  map.start_data = fields[45];
  map.end_data = fields[46];
  map.start_brk = fields[47];
  map.arg_start = fields[48];
  map.arg_end = fields[49];
  map.env_start = fields[50];
  map.env_end = fields[51];
  map.brk = (unsigned long long)syscall(SYS_brk, 0);
  const int file = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (file < 0) return Fail("open");
  map.exe_fd = (unsigned int)file;
  if (prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) != 0) return Fail("prctl");
  close(file);
  dprintf(report, "ready\n");
  close(report);
  for (;;) pause();
}
