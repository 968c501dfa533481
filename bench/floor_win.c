/* tavrel_floor_win: the least work one sampling cycle on Windows can do, for
 * bench/compare --windows. Once a second, on a thread of its own: the
 * processor query (class 8, one record per processor), EnumProcesses, and
 * for every process OpenProcess, GetProcessTimes and CloseHandle, as the
 * module's sampling thread makes them. No table, no paths, no allocation.
 *
 * Prints "ready" and waits for a line on standard input (the caller notes the
 * process's threads), starts the cycle thread, prints "started" (and after
 * the first cycle "processes N"), and runs until standard input closes. */
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>

typedef LONG(WINAPI* QueryFunction)(ULONG, PVOID, ULONG, PULONG);

/* SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION: idle, kernel, user, then 20
 * bytes the cycle does not read. */
struct ProcessorRecord {
  LONGLONG idle, kernel, user, reserved[2];
  ULONG reserved2;
};

static QueryFunction query;
static struct ProcessorRecord* records;
static ULONG recordsLength;
static DWORD ids[65536];
static volatile ULONGLONG sink;

static DWORD WINAPI Cycles(void* unused) {
  (void)unused;
  for (int cycle = 1;; ++cycle) {
    Sleep(1000);
    ULONGLONG sum = 0;
    ZeroMemory(records, recordsLength);
    if (query(8, records, recordsLength, NULL) >= 0) {
      for (ULONG i = 0; i < recordsLength / sizeof *records; ++i) {
        sum += (ULONGLONG)(records[i].kernel + records[i].user);
      }
    }
    DWORD bytes = 0;
    if (EnumProcesses(ids, sizeof ids, &bytes)) {
      for (DWORD i = 0; i < bytes / sizeof ids[0]; ++i) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, ids[i]);
        if (process == NULL) continue;
        FILETIME creation, exit, kernel, user;
        if (GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
          sum += kernel.dwLowDateTime + user.dwLowDateTime;
        }
        CloseHandle(process);
      }
    }
    sink = sum;
    if (cycle == 1) {
      /* Before the measured cycles: the caller's count of the processes. */
      printf("processes %lu\n", (unsigned long)(bytes / sizeof ids[0]));
      fflush(stdout);
    }
  }
  return 0;
}

int main(void) {
  query = (QueryFunction)(void (*)(void))GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                                         "NtQuerySystemInformation");
  const DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  recordsLength = (processors > 32 ? processors : 32) * (ULONG)sizeof *records;
  records = malloc(recordsLength);
  if (query == NULL || records == NULL) return 1;
  char line[64];
  printf("ready\n");
  fflush(stdout);
  if (fgets(line, sizeof line, stdin) == NULL) return 1;
  HANDLE thread = CreateThread(NULL, 0, Cycles, NULL, 0, NULL);
  if (thread == NULL) return 1;
  printf("started\n");
  fflush(stdout);
  while (fgets(line, sizeof line, stdin) != NULL) {
  }
  return 0;
}
