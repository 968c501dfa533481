/* A host as MSVC's toolchain builds it, linked through tavrel.lib alone:
 * compiled by clang in MSVC's mode and linked by lld-link with no C run-time,
 * so that nothing but the import library binds the exports. Exit code 0 when
 * each call answers as the module promises. */
#include <tavrel.h>

int HostEntry(void);

int HostEntry(void) {
  int32_t usage[2] = {0, -1};
  int ok = fnTavrel() == 42 && Init() == 1 && GetCpuMemoryUsage(usage) == 1 && usage[0] == 0 &&
           usage[1] >= 0 && usage[1] <= 100;
  FreeProcessUsage(0);
  Uninit();
  return ok ? 0 : 1;
}
