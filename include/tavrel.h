/* tavrel: how busy the machine is, for a host application.
 *
 * Load the module (tavrel.dll on Windows, libtavrel.so on Linux), then:
 *
 *   Init()               create the monitor                  (once)
 *   Start()              start sampling, once a second, on a thread of its own
 *   GetCpuMemoryUsage()  poll, from any thread, as often as you like
 *   Stop()               end sampling; figures stay readable
 *   Uninit()             destroy the monitor                 (Stop first)
 *
 * Init, Start, Stop and Uninit are made one at a time, and no export runs
 * while Init or Uninit runs. The queries may be called from any thread while
 * a monitor exists, also while Start or Stop runs. Call Stop and Uninit before
 * unloading the module.
 *
 * Every export is a plain C function with the C calling convention, exported
 * by its name without decoration. Results are 32-bit signed integers.
 */
#ifndef TAVREL_H
#define TAVREL_H

#include <stdint.h>

#if defined(_WIN32)
#define TAVREL_CALL __cdecl
#else
#define TAVREL_CALL
#endif

#if defined(TAVREL_BUILDING_MODULE) && !defined(_WIN32)
#define TAVREL_API __attribute__((visibility("default")))
#else
#define TAVREL_API /* Windows: exported by name through the module definition */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1: a monitor exists (also when one existed already, which stays as it
 * was); 0: none exists, for want of memory. A later call tries again. */
TAVREL_API int32_t TAVREL_CALL Init(void);

/* 1: sampling runs (also when it ran already); 0: no monitor, or sampling
 * could not be started; the monitor then stays stopped and a later call
 * tries again. The first CPU figure comes about two seconds after the first
 * Start, since the first sample only lays a baseline. */
TAVREL_API int32_t TAVREL_CALL Start(void);

/* Ends sampling and returns once the sampling thread has ended (within about
 * a second). No effect without a monitor or when stopped. The figures stay;
 * a later Start continues from them. */
TAVREL_API void TAVREL_CALL Stop(void);

/* Destroys the monitor. Call Stop first; should a host not, the monitor is
 * stopped here before it is destroyed. No effect without a monitor. */
TAVREL_API void TAVREL_CALL Uninit(void);

/* usage[0]: system CPU usage in percent, over the last sampling interval;
 * usage[1]: physical memory in use, in percent, measured at this call.
 * 1 on success. When the system cannot report memory, usage[1] is left as the
 * caller had it and the result is still 1. 0, with nothing written, when
 * usage is null or no monitor exists. The CPU figure is not clamped: it can
 * lie outside 0..100 if the system's counters run backwards. */
TAVREL_API int32_t TAVREL_CALL GetCpuMemoryUsage(int32_t usage[2]);

/* Always 42, in every state: a check that the module loaded. */
TAVREL_API int32_t TAVREL_CALL fnTavrel(void);

/* Function-pointer types, for hosts that bind the exports at run time. */
typedef int32_t(TAVREL_CALL* TavrelInitFunction)(void);
typedef int32_t(TAVREL_CALL* TavrelStartFunction)(void);
typedef void(TAVREL_CALL* TavrelStopFunction)(void);
typedef void(TAVREL_CALL* TavrelUninitFunction)(void);
typedef int32_t(TAVREL_CALL* TavrelGetCpuMemoryUsageFunction)(int32_t usage[2]);
typedef int32_t(TAVREL_CALL* TavrelFnTavrelFunction)(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVREL_H */
