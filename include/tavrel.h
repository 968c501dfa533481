/* tavrel: how busy the machine is, for a host application.
 *
 * Load the module (tavrel.dll on Windows, libtavrel.so on Linux), then:
 *
 *   Init()               create the monitor                  (once)
 *   Start()              start sampling, once a second, on a thread of its own
 *   GetCpuMemoryUsage()  poll, from any thread, as often as you like
 *   GetProcessUsage()    the same, for the table of running processes
 *   FreeProcessUsage()   free the table's array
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
 *
 * The header compiles as C99 and later and as C++11 and later, with GCC,
 * Clang and MSVC.
 */
#ifndef TAVREL_H
#define TAVREL_H

/* The version of the module this header declares; the DLL carries the same
 * in its version resource, libtavrel.so in its file name. Before 1.0 a new
 * minor version may change the exports. */
#define TAVREL_VERSION_MAJOR 0
#define TAVREL_VERSION_MINOR 2
#define TAVREL_VERSION_PATCH 0
#define TAVREL_VERSION_STRING "0.2.0"

#include <stddef.h>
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

/* UTF-16 text, as the module keeps it: wchar_t on Windows, char16_t
 * elsewhere (where wchar_t is 32 bits); in C, uint_least16_t, which is what
 * C11's char16_t is. */
#if defined(_WIN32)
typedef wchar_t TavrelChar16;
#elif defined(__cplusplus)
typedef char16_t TavrelChar16;
#else
typedef uint_least16_t TavrelChar16;
#endif

#define TAVREL_IMAGE_PATH_LENGTH 272

/* One running process, as GetProcessUsage hands it out. The layout is a
 * fixed contract: 568 bytes, these offsets, little-endian integers, no
 * padding, no header, no version field. */
typedef struct ProcessUsageRecord {
  /* 0: the process id; never 0. */
  uint32_t processId;
  /* 4: the executable's path, as a rule in drive-letter form on Windows;
   * NUL-terminated, every unit after the NUL 0; all 0 when the path could
   * not be found. At most 259 characters: a longer path is cut there,
   * keeping its start (never between the halves of a UTF-16 pair). Only a
   * path the module could not bring into that form (a leading %NAME% whose
   * value does not fit) stays as the system gave it, at most 271. On Linux
   * a path (beginning with '/') only where the host can tell that it names
   * the very file the process runs; otherwise for a kernel thread its name
   * in square brackets ("[kthreadd]"), and for any other process (another
   * user's, a zombie, one of another mount namespace, one of another user
   * namespace, where a process may make any file its executable) its
   * command name in parentheses ("(sshd)", "()" for an empty one): never a
   * path of the process's choosing, never a kernel thread's form for a
   * process. */
  TavrelChar16 imagePath[TAVREL_IMAGE_PATH_LENGTH];
  /* 548: CPU usage over the last sampling interval, in whole percent of all
   * processors together (one of four processors busy is 25). 0 until the
   * second cycle in which the process is seen. Not clamped; compare it as
   * unsigned: a value with the top bit set ranks above every other. */
  uint32_t cpuUsage;
  /* 552: kernel plus user time at the last reading, in 100-ns units; 0
   * while no reading is held. */
  int64_t lastCpuTime;
  /* 560: always 0. */
  int64_t reserved;
} ProcessUsageRecord;

/* C99 has no _Static_assert: an array of negative size stops the build
 * instead. */
#if defined(__cplusplus)
#define TAVREL_STATIC_ASSERT(condition, name) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TAVREL_STATIC_ASSERT(condition, name) _Static_assert(condition, #name)
#else
#define TAVREL_STATIC_ASSERT(condition, name) \
  typedef char TavrelLayoutCheck_##name[(condition) ? 1 : -1]
#endif
TAVREL_STATIC_ASSERT(sizeof(TavrelChar16) == 2, utf16_code_units);
TAVREL_STATIC_ASSERT(sizeof(ProcessUsageRecord) == 568, record_size);
TAVREL_STATIC_ASSERT(offsetof(ProcessUsageRecord, processId) == 0, processId);
TAVREL_STATIC_ASSERT(offsetof(ProcessUsageRecord, imagePath) == 4, imagePath);
TAVREL_STATIC_ASSERT(offsetof(ProcessUsageRecord, cpuUsage) == 548, cpuUsage);
TAVREL_STATIC_ASSERT(offsetof(ProcessUsageRecord, lastCpuTime) == 552, lastCpuTime);
TAVREL_STATIC_ASSERT(offsetof(ProcessUsageRecord, reserved) == 560, reserved);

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

/* A snapshot of the process table: a new array of *outCount records,
 * sorted by cpuUsage (as unsigned) from the highest down, processes of equal
 * usage in the order they were first seen. The array belongs to the caller,
 * who frees it with FreeProcessUsage; a C++ host that shares the module's C++
 * run-time, and whose global operator delete is that run-time's, may instead
 * use it (not delete[]): the array comes from the C run-time's malloc. The
 * module keeps no reference to it. 1 when at least one record was handed out; 0, with
 * neither argument written through, for a null argument, without a monitor,
 * for an empty table (before the second sampling cycle after the first
 * Start, about two seconds) or when memory runs out. */
TAVREL_API int32_t TAVREL_CALL GetProcessUsage(ProcessUsageRecord** outArray, int32_t* outCount);

/* Frees an array from GetProcessUsage with the module's own deallocation,
 * whatever run-time the host uses. Null does nothing. Any state, any thread. */
TAVREL_API void TAVREL_CALL FreeProcessUsage(ProcessUsageRecord* array);

/* Always 42, in every state: a check that the module loaded. */
TAVREL_API int32_t TAVREL_CALL fnTavrel(void);

/* Function-pointer types, for hosts that bind the exports at run time. */
typedef int32_t(TAVREL_CALL* TavrelInitFunction)(void);
typedef int32_t(TAVREL_CALL* TavrelStartFunction)(void);
typedef void(TAVREL_CALL* TavrelStopFunction)(void);
typedef void(TAVREL_CALL* TavrelUninitFunction)(void);
typedef int32_t(TAVREL_CALL* TavrelGetCpuMemoryUsageFunction)(int32_t usage[2]);
typedef int32_t(TAVREL_CALL* TavrelGetProcessUsageFunction)(ProcessUsageRecord** outArray,
                                                           int32_t* outCount);
typedef void(TAVREL_CALL* TavrelFreeProcessUsageFunction)(ProcessUsageRecord* array);
typedef int32_t(TAVREL_CALL* TavrelFnTavrelFunction)(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVREL_H */
