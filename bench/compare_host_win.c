/* tavrel_compare_host_win DLL: a host of the module, for bench/compare
 * --windows. Loads the DLL by path, calls Init, prints "ready" and waits for
 * a line on standard input (the caller notes the process's threads), calls
 * Start, prints "started", and runs until standard input closes; then Stop
 * and Uninit. The caller measures the one thread Start added. */
#include <windows.h>
#include <stdio.h>

#include "include/tavrel.h"

#define BIND(type, name) ((type)(void (*)(void))GetProcAddress(module, name))

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DLL\n", argv[0]);
    return 2;
  }
  HMODULE module = LoadLibraryA(argv[1]);
  if (module == NULL) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  TavrelInitFunction init = BIND(TavrelInitFunction, "Init");
  TavrelStartFunction start = BIND(TavrelStartFunction, "Start");
  TavrelStopFunction stop = BIND(TavrelStopFunction, "Stop");
  TavrelUninitFunction uninit = BIND(TavrelUninitFunction, "Uninit");
  if (init == NULL || start == NULL || stop == NULL || uninit == NULL || init() != 1) return 1;
  char line[64];
  printf("ready\n");
  fflush(stdout);
  if (fgets(line, sizeof line, stdin) == NULL || start() != 1) return 1;
  printf("started\n");
  fflush(stdout);
  while (fgets(line, sizeof line, stdin) != NULL) {
  }
  stop();
  uninit();
  FreeLibrary(module);
  return 0;
}
