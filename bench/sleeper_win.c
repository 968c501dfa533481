/* tavrel_sleeper_win: a process that sleeps until it is ended; bench/compare
 * --windows starts N of them under Wine. */
#include <windows.h>

int main(void) {
  Sleep(INFINITE);
  return 0;
}
