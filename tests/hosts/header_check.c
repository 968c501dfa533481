/* Every declaration of tavrel.h used as a host uses it, compiled as C and as
 * C++ in each mode a host may build in: each export must fit its
 * function-pointer type, and the record and version macros must be there. */
#include <tavrel.h>

#if !defined(TAVREL_VERSION_MAJOR) || !defined(TAVREL_VERSION_MINOR) || \
    !defined(TAVREL_VERSION_PATCH) || !defined(TAVREL_VERSION_STRING)
#error "tavrel.h gives no version"
#endif

struct TavrelExports {
  TavrelInitFunction init;
  TavrelStartFunction start;
  TavrelStopFunction stop;
  TavrelUninitFunction uninit;
  TavrelGetCpuMemoryUsageFunction getCpuMemoryUsage;
  TavrelGetProcessUsageFunction getProcessUsage;
  TavrelFreeProcessUsageFunction freeProcessUsage;
  TavrelFnTavrelFunction fnTavrel;
};

#ifdef __cplusplus
extern "C" {
#endif
struct TavrelExports TavrelHeaderCheckExports(void);
uint32_t TavrelHeaderCheckFirstUnit(const ProcessUsageRecord* record);
#ifdef __cplusplus
}
#endif

struct TavrelExports TavrelHeaderCheckExports(void) {
  struct TavrelExports exports = {Init, Start, Stop, Uninit, GetCpuMemoryUsage,
                                  GetProcessUsage, FreeProcessUsage, fnTavrel};
  return exports;
}

uint32_t TavrelHeaderCheckFirstUnit(const ProcessUsageRecord* record) {
  const TavrelChar16* path = record->imagePath;
  return record->processId + record->cpuUsage + (uint32_t)path[0] +
         (uint32_t)(record->lastCpuTime + record->reserved) +
         (uint32_t)sizeof(char[TAVREL_IMAGE_PATH_LENGTH]);
}
