// Our declarations of the Win32 types, constants and functions the module
// uses, for builds on systems other than Windows. Written from their
// documented meaning; layouts the module relies on are checked below against
// the sizes and offsets Windows gives them. The emulation in platform/
// implements the kernel objects (handles, events, threads, critical
// sections, libraries) and makes the calls of calls.inc, which a backend
// linked beside it answers (linux/ in the shared object, the test double in
// unit tests).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>

#include <cstddef>
#include <cstdint>

#define WINAPI
#define NTAPI

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t SIZE_T;
typedef LONG NTSTATUS;
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const char* LPCSTR;
typedef void* PVOID;
typedef void* LPVOID;
typedef ULONG* PULONG;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef unsigned short USHORT;
typedef unsigned int UINT;
typedef DWORD* PDWORD;
typedef DWORD ACCESS_MASK;
typedef LONG HRESULT;
typedef const WCHAR* PCWSTR;
typedef WCHAR* PWSTR;

// Modules are distinct handle types, as STRICT makes them on Windows.
struct HINSTANCE__;
typedef HINSTANCE__* HMODULE;
typedef intptr_t (*FARPROC)();

#define FALSE 0
#define TRUE 1

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

#define S_OK (static_cast<HRESULT>(0))

// Last-error codes.
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_NO_SYSTEM_RESOURCES 1450u
#define ERROR_COMMITMENT_LIMIT 1455u
#define ERROR_NOT_ENOUGH_QUOTA 1816u

#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u

#define SYNCHRONIZE 0x00100000u
#define FILE_READ_DATA 0x0001u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_OPEN 0x00000001u
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020u
#define FILE_NON_DIRECTORY_FILE 0x00000040u
#define OBJ_CASE_INSENSITIVE 0x00000040u

#define STATUS_SUCCESS (static_cast<NTSTATUS>(0x00000000))
#define STATUS_UNSUCCESSFUL (static_cast<NTSTATUS>(0xC0000001u))
#define STATUS_INFO_LENGTH_MISMATCH (static_cast<NTSTATUS>(0xC0000004u))
#define STATUS_INVALID_INFO_CLASS (static_cast<NTSTATUS>(0xC0000003u))
#define STATUS_ACCESS_DENIED (static_cast<NTSTATUS>(0xC0000022u))
#define STATUS_OBJECT_NAME_NOT_FOUND (static_cast<NTSTATUS>(0xC0000034u))
#define STATUS_NOT_IMPLEMENTED (static_cast<NTSTATUS>(0xC0000002u))

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO;

#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

typedef struct _MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX;

// One record per processor of the native processor performance query.
typedef struct _SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION {
  LARGE_INTEGER IdleTime;
  LARGE_INTEGER KernelTime;  // includes IdleTime
  LARGE_INTEGER UserTime;
  LARGE_INTEGER Reserved1[2];
  ULONG Reserved2;
} SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION;

#define SystemProcessorPerformanceInformation 8

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION;

// Counted UTF-16 text of the native interfaces; Length and MaximumLength are
// in bytes, and Length excludes any terminator.
typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  } u;
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef LARGE_INTEGER* PLARGE_INTEGER;

// Windows critical sections are recursive; so is this one. `owner` (a
// ForkOwner) says which generation the mutex belongs to, so that a forked
// copy makes it anew before its first use there (kernel_posix.cpp).
typedef struct _CRITICAL_SECTION {
  pthread_mutex_t mutex;
  std::atomic<uint64_t> owner;
} CRITICAL_SECTION;

// The layouts the module reads, as Windows lays them out.
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER");
static_assert(sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION) == 48, "processor record");
static_assert(offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, IdleTime) == 0, "IdleTime");
static_assert(offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, KernelTime) == 8, "KernelTime");
static_assert(offsetof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, UserTime) == 16, "UserTime");
static_assert(sizeof(MEMORYSTATUSEX) == 64, "MEMORYSTATUSEX");
static_assert(offsetof(MEMORYSTATUSEX, ullTotalPhys) == 8, "ullTotalPhys");
static_assert(offsetof(MEMORYSTATUSEX, ullAvailPhys) == 16, "ullAvailPhys");
static_assert(sizeof(FILETIME) == 8, "FILETIME");
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52, "BY_HANDLE_FILE_INFORMATION");
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber) == 28, "serial");
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexHigh) == 44, "index");
static_assert(sizeof(UNICODE_STRING) == 2 * sizeof(void*), "UNICODE_STRING");
static_assert(offsetof(UNICODE_STRING, Buffer) == sizeof(void*), "UNICODE_STRING.Buffer");
static_assert(sizeof(OBJECT_ATTRIBUTES) == 6 * sizeof(void*), "OBJECT_ATTRIBUTES");

// The system's functions have C linkage, as Windows gives them.
extern "C" {

// Critical sections.
void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

// Handles, events, waits.
BOOL CloseHandle(HANDLE object);
BOOL SetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

// Libraries: the system's own, bound by name as on Windows (LoadLibraryW
// and GetProcAddress are rows of calls.inc).
HMODULE GetModuleHandleW(LPCWSTR moduleName);
BOOL FreeLibrary(HMODULE module);

// System information; supplied by the backend.
void GetSystemInfo(SYSTEM_INFO* systemInfo);

// The calling thread's last error: why its last failed call failed. Set by
// the backend's OpenProcess (which the module reads it after): the process
// does not exist (ERROR_INVALID_PARAMETER), access is refused
// (ERROR_ACCESS_DENIED), or the system lacks what opening takes
// (ERROR_NOT_ENOUGH_MEMORY, ERROR_TOO_MANY_OPEN_FILES).
DWORD GetLastError();

// A monotonic counter of `QueryPerformanceFrequency` ticks a second; both
// always succeed. Supplied by the backend.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// The major version in the low byte, the minor version in the next.
DWORD GetVersion();

}  // extern "C"

// The C run-time's wide-string functions, for 16-bit text. Their C names are
// the C library's own functions for 32-bit text, so these keep C++ linkage.
// As msvcrt's:
// _wcsnicmp folds only ASCII letters; _vsnwprintf takes a wide string for
// %s, writes at most `count` characters and returns their number, adding the
// terminator only when there is room, or returns -1 when the text did not fit.
size_t wcslen(const WCHAR* text);
int _wcsnicmp(const WCHAR* left, const WCHAR* right, size_t count);
int _vsnwprintf(WCHAR* destination, size_t count, const WCHAR* format, va_list arguments);

// ---- The processor query: the real version, and every processor ---------

// As RtlGetVersion fills it; dwOSVersionInfoSize is set by the caller.
typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, RTL_OSVERSIONINFOW;
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276, "RTL_OSVERSIONINFOW");

// As GetSystemInfo, for the whole machine as a 64-bit process sees it.
extern "C" void GetNativeSystemInfo(SYSTEM_INFO* systemInfo);

// The calls of the rows (calls.inc), each declared from its row. The
// module's code reaches those of the system's libraries only through
// entry_points.h, which binds them by name as Windows needs; they are
// declared for the shared object's binding, which links them
// (entrypoints/entry_points_linux.cpp), as the SDK declares them on Windows.
extern "C" {
#define TAVREL_DECLARATION(name, result, parameters, ...) result WINAPI name parameters;
#define TAVREL_LINKED TAVREL_DECLARATION
#define TAVREL_EMULATED TAVREL_DECLARATION
#define TAVREL_NTDLL TAVREL_DECLARATION
#define TAVREL_KERNEL32 TAVREL_DECLARATION
#define TAVREL_NTDLL_EMULATED TAVREL_DECLARATION
#include "win32/calls.inc"
#undef TAVREL_DECLARATION
}  // extern "C"
