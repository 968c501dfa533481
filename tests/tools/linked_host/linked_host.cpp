// Links the module and calls every export once, in the order a host must:
// Init, Start, the queries, Stop, Uninit.
#include <tavrel.h>

#include <cstdio>
#include <new>

static int Fail(const char* what) {
  std::printf("FAIL: %s\n", what);
  return 1;
}

int main() {
  if (fnTavrel() != 42) return Fail("fnTavrel");
  if (Init() != 1) return Fail("Init");
  if (Start() != 1) return Fail("Start");
  int32_t usage[2] = {-1, -1};
  if (GetCpuMemoryUsage(usage) != 1) return Fail("GetCpuMemoryUsage");
  if (usage[1] < 0 || usage[1] > 100) return Fail("memory load out of range");
  // Right after Start the table is still empty; an array, were one handed
  // out, is the host's to free.
  ProcessUsageRecord* array = nullptr;
  int32_t count = 0;
  if (GetProcessUsage(&array, &count) == 1) ::operator delete(array);
  if (GetProcessUsage(nullptr, &count) != 0) return Fail("GetProcessUsage with a null array");
  Stop();
  Uninit();
  if (GetCpuMemoryUsage(usage) != 0) return Fail("GetCpuMemoryUsage after Uninit");
  std::printf("linked host: memory %d%%, every export called\n", static_cast<int>(usage[1]));
  return 0;
}
