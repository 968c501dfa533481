// A module that has every export of tavrel's but GetProcessUsage: what
// tavrel-top must refuse to load.
#include <stdint.h>

#if defined(_WIN32)
#define PARTIAL_EXPORT extern "C" __declspec(dllexport)
#else
#define PARTIAL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PARTIAL_EXPORT int32_t Init(void) { return 1; }
PARTIAL_EXPORT int32_t Start(void) { return 1; }
PARTIAL_EXPORT void Stop(void) {}
PARTIAL_EXPORT void Uninit(void) {}
PARTIAL_EXPORT int32_t GetCpuMemoryUsage(int32_t usage[2]) {
  usage[0] = 0;
  usage[1] = 0;
  return 1;
}
PARTIAL_EXPORT int32_t fnTavrel(void) { return 42; }
