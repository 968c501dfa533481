// The Linux backend: the answers of the Win32 calls the module makes, read
// from /proc. Linked into the shared object beside the emulation
// (platform/); unit tests link the test double in its place.

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "linux/descriptor_posix.h"
#include "linux/process_source_linux.h"
#include "linux/procfs_linux.h"
#include "platform/backend_posix.h"
#include "platform/kernel_posix.h"
#include "text/utf.h"
#include "win32/scoped_handle.h"

namespace tavrel::platform {
namespace {

// Lays the processor lines of /proc/stat out as the processor query's
// records; false when the file cannot be read.
bool ReadProcessors(procfs::ProcessorRecords* records) {
  return ForEachLine("/proc/stat",
                     [records](std::string_view line) { return records->Feed(line); });
}

uint64_t TicksPerSecond() { return static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

}  // namespace

NTSTATUS AnswerNtQuerySystemInformation(ULONG informationClass, PVOID information, ULONG length,
                                        PULONG returnLength) {
  if (informationClass != SystemProcessorPerformanceInformation) return STATUS_INVALID_INFO_CLASS;
  procfs::ProcessorRecords records(
      TicksPerSecond(), static_cast<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION*>(information),
      length / sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION));
  if (!ReadProcessors(&records)) return STATUS_UNSUCCESSFUL;
  if (returnLength != nullptr) {
    *returnLength =
        static_cast<ULONG>(records.count() * sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION));
  }
  // As on Windows, a buffer without room for every processor is an error.
  return records.fits() ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
}

// Linux has no native object namespace: there is no native image name, and
// no native path to open.
NTSTATUS AnswerZwQueryInformationProcess(HANDLE, ULONG, PVOID, ULONG, PULONG) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS AnswerZwCreateFile(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                            PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG) {
  return STATUS_NOT_IMPLEMENTED;
}

// One processor group, and no native version to tell: the processor query
// stays the plain one.
NTSTATUS AnswerNtQuerySystemInformationEx(ULONG, PVOID, ULONG, PVOID, ULONG, PULONG) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS AnswerRtlGetVersion(RTL_OSVERSIONINFOW*) { return STATUS_NOT_IMPLEMENTED; }

WORD AnswerGetActiveProcessorGroupCount() { return 1; }

// The processor query's records, an offline processor's among them: the
// count sizes the query's buffer, which has room for every record.
DWORD AnswerGetActiveProcessorCount(WORD group) {
  if (group != 0 && group != 0xFFFF) return 0;  // ALL_PROCESSOR_GROUPS
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

BOOL AnswerGlobalMemoryStatusEx(MEMORYSTATUSEX* buffer) {
  if (buffer == nullptr || buffer->dwLength != sizeof(MEMORYSTATUSEX)) return FALSE;
  char text[8192];
  ssize_t held = 0;
  {
    ScopedDescriptor file(open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
    if (!file) return FALSE;
    // MemTotal and MemAvailable lead the file; a longer file is read in part.
    held = ReadWhole(file.get(), text, sizeof text);
    if (held < 0) return FALSE;
  }
  procfs::MemoryInfo memory;
  if (!procfs::ParseMeminfo(std::string_view(text, static_cast<size_t>(held)), &memory)) return FALSE;
  buffer->ullTotalPhys = memory.totalBytes;
  buffer->ullAvailPhys = memory.availableBytes;
  buffer->dwMemoryLoad =
      memory.totalBytes == 0
          ? 0
          : static_cast<DWORD>((memory.totalBytes - memory.availableBytes) * 100 / memory.totalBytes);
  buffer->ullTotalPageFile = memory.totalBytes + memory.swapTotalBytes;
  buffer->ullAvailPageFile = memory.availableBytes + memory.swapFreeBytes;
  // The user address space of a 64-bit process.
  buffer->ullTotalVirtual = 0x7FFFFFFEFFFFull;
  buffer->ullAvailVirtual = buffer->ullTotalVirtual;
  buffer->ullAvailExtendedVirtual = 0;
  return TRUE;
}

// Linux has no drive letters, no Windows directory and no system directory.

HANDLE AnswerCreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  return INVALID_HANDLE_VALUE;
}

BOOL AnswerGetFileInformationByHandle(HANDLE, BY_HANDLE_FILE_INFORMATION*) { return FALSE; }

DWORD AnswerGetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer) {
  if (bufferLength > 0) buffer[0] = 0;
  return 0;
}

DWORD AnswerQueryDosDeviceW(LPCWSTR, LPWSTR, DWORD) { return 0; }

UINT AnswerGetWindowsDirectoryW(LPWSTR, UINT) { return 0; }

UINT AnswerGetSystemDirectoryW(LPWSTR, UINT) { return 0; }

// Linux names have no short forms: every path is its own long form, so the
// answer needs nothing of the file system. Asking it would gain nothing and
// could block the sampling thread for as long as a file system that stopped
// answering (a dead network share, a stopped FUSE server) keeps it waiting.
// So a path is not checked for existence here, as Windows would check it.
DWORD AnswerGetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
  const size_t length = wcslen(shortPath);
  if (length + 1 > bufferLength) return static_cast<DWORD>(length + 1);
  if (longPath != shortPath) std::memmove(longPath, shortPath, (length + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(length);
}

bool ShouldFail(Call) { return false; }

// The monitor's hold of the native library is the task iterator's.
void NativeLibraryLoaded() { TakeProcessSource(); }
void NativeLibraryFreed() { LetGoOfProcessSource(); }

// The kernel's random source, never waiting: false while it is not yet
// ready (early at boot) and where the kernel has no getrandom.
bool AnswerDrawSecret(uint64_t (&secret)[2]) {
  auto* at = reinterpret_cast<unsigned char*>(secret);
  size_t left = sizeof secret;
  while (left > 0) {
    const ssize_t drawn = getrandom(at, left, GRND_NONBLOCK);
    if (drawn < 0 && errno == EINTR) continue;
    if (drawn <= 0) return false;
    at += drawn;
    left -= static_cast<size_t>(drawn);
  }
  return true;
}

// Every entry point of the rows is there.
bool ExportPresent(const char*) { return true; }

// The environment is read from /proc/self/environ, the one the process was
// started with, and never through getenv: the expansion runs on the sampling
// thread, and getenv there races with a host thread's setenv. What the host
// sets later is not seen.
bool EnvironmentVariable(const char16_t* name, size_t nameLength, char16_t* value,
                         size_t capacity, size_t* length) {
  char utf8Name[256];
  if (!Utf16ToUtf8(name, nameLength, utf8Name, sizeof utf8Name - 1)) return false;
  ScopedDescriptor file(open("/proc/self/environ", O_RDONLY | O_CLOEXEC));
  if (!file) return false;

  procfs::EnvironmentValue parser(std::string_view(utf8Name, std::strlen(utf8Name)), value,
                                  capacity);
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t count = ReadAt(file.get(), buffer, sizeof buffer, offset);
    if (count < 0) return false;
    if (count == 0) break;
    offset += count;
    if (parser.Feed(std::string_view(buffer, static_cast<size_t>(count)))) break;
  }
  return parser.Finish(length);
}

}  // namespace tavrel::platform

using namespace tavrel::platform;

void GetSystemInfo(SYSTEM_INFO* systemInfo) {
  std::memset(systemInfo, 0, sizeof *systemInfo);
  systemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  systemInfo->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
  systemInfo->dwAllocationGranularity = 65536;
  // As many as the processor query's records, so that the two agree; the
  // mask has the online ones.
  procfs::ProcessorRecords records(TicksPerSecond(), nullptr, 0);
  int processors = ReadProcessors(&records) ? static_cast<int>(records.count()) : 0;
  DWORD_PTR online = static_cast<DWORD_PTR>(records.online());
  if (processors <= 0) {
    const int maskBits = static_cast<int>(sizeof(DWORD_PTR) * 8);
    processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    online = processors >= maskBits ? ~DWORD_PTR(0) : (DWORD_PTR(1) << processors) - 1;
  }
  systemInfo->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  systemInfo->dwActiveProcessorMask = online;
}

// A process here sees every processor, whatever its bitness.
void GetNativeSystemInfo(SYSTEM_INFO* systemInfo) { GetSystemInfo(systemInfo); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  count->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 1000000000;
  return TRUE;
}

DWORD GetVersion() { return 10; }  // 10.0

