// The test double's answers of the platform calls, which read the script
// (script.h). Each call of win32/calls.inc is made by the emulation from its
// row: it asks the fault engine (faults.cpp) whether it fails, which may hold
// it first (call_hold.h), checks the rights its handle must hold, and only
// then asks the answer here.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/backend_posix.h"
#include "platform/kernel_posix.h"
#include "tests/double/call_hold.h"
#include "tests/double/processor_double.h"
#include "tests/double/script.h"
#include "win32/win32_contract.h"

namespace tavrel::testing {
namespace {

bool EqualFolded(std::u16string_view left, std::u16string_view right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (platform::FoldAscii(left[i]) != platform::FoldAscii(right[i])) return false;
  }
  return true;
}

// Process handles carry the id, file handles the index of their file; the
// kernel keeps the rights granted. Nothing is allocated for them but the
// handle itself.
void CloseNothing(void*) {}

// Never null, even for the idle process's id 0.
void* ProcessCookie(DWORD id) {
  return reinterpret_cast<void*>((static_cast<uintptr_t>(id) << 32) | 1);
}

// Caller holds the script lock. The process behind a handle, or null.
const ProcessScript* ProcessOf(HANDLE handle) {
  void* cookie = platform::BackendObject(handle, platform::ObjectKind::Process);
  if (cookie == nullptr) return nullptr;
  const auto value = reinterpret_cast<uintptr_t>(cookie);
  auto found = script.processIndex.find(static_cast<DWORD>(value >> 32));
  return found == script.processIndex.end() ? nullptr : &script.processes[found->second];
}

HANDLE OpenFile(std::u16string_view path, bool native) {
  size_t index = 0;
  {
    ScriptLock lock;
    for (index = 0; index < script.files.size(); ++index) {
      if (script.files[index].native == native && EqualFolded(script.files[index].path, path)) break;
    }
    if (index == script.files.size()) return nullptr;
  }
  return platform::CreateBackendHandle(platform::ObjectKind::File,
                                       reinterpret_cast<void*>(index + 1), CloseNothing, 0);
}

// The thread's last error, as the double's OpenProcess and its injected
// failures leave it.
thread_local DWORD lastError = 0;

// Copies a script's text into a caller's buffer as the Win32 directory calls
// do: the length without the terminator, or the size needed when too small.
UINT CopyDirectory(const std::u16string& directory, LPWSTR buffer, UINT size) {
  if (directory.size() + 1 > size) return static_cast<UINT>(directory.size() + 1);
  std::memcpy(buffer, directory.c_str(), (directory.size() + 1) * sizeof(char16_t));
  return static_cast<UINT>(directory.size());
}
// The entry points of the system's libraries, by their rows; a test can take
// any of them away. Guarded by the script lock.
const char* const kExportNames[] = {
#define TAVREL_EXPORT_NAME(name, ...) #name,
#define TAVREL_NTDLL TAVREL_EXPORT_NAME
#define TAVREL_NTDLL_EMULATED TAVREL_EXPORT_NAME
#define TAVREL_KERNEL32 TAVREL_EXPORT_NAME
#include "win32/calls.inc"
#undef TAVREL_EXPORT_NAME
};
constexpr size_t kExportCount = sizeof kExportNames / sizeof kExportNames[0];
bool exportMissing[kExportCount];

// Caller holds the script lock.
bool ExportMissingLocked(const char* name) {
  for (size_t i = 0; i < kExportCount; ++i) {
    if (std::strcmp(kExportNames[i], name) == 0) return exportMissing[i];
  }
  return false;
}

}  // namespace

void LeaveLastError(DWORD error) { lastError = error; }

void RestoreExports() { std::fill(exportMissing, exportMissing + kExportCount, false); }

void SetExportPresentLocked(const char* name, bool present) {
  for (size_t i = 0; i < kExportCount; ++i) {
    if (std::strcmp(kExportNames[i], name) == 0) exportMissing[i] = !present;
  }
}


}  // namespace tavrel::testing

namespace tavrel::platform {

using namespace testing;

NTSTATUS AnswerNtQuerySystemInformation(ULONG informationClass, PVOID information,
                                        ULONG length, PULONG returnLength) {
  ScriptLock lock;
  if (script.queryCount < kMaxLoggedQueries) {
    ProcessorQuery& query = script.queries[script.queryCount];
    query.informationClass = informationClass;
    query.length = length;
    query.returnLengthGiven = returnLength != nullptr;
    const auto* bytes = static_cast<const unsigned char*>(information);
    query.zeroFilled = true;
    for (ULONG i = 0; i < length; ++i) query.zeroFilled = query.zeroFilled && bytes[i] == 0;
  }
  ++script.queryCount;
  if (ProcessorDouble::Active()) {
    return ProcessorDouble::Answer(informationClass, -1, information, length, returnLength);
  }
  if (informationClass != SystemProcessorPerformanceInformation) return STATUS_INVALID_INFO_CLASS;
  if (script.queued == 0) return STATUS_UNSUCCESSFUL;
  if (script.consumed < script.queued) {
    ++script.consumed;
  } else if (script.advanceTotal != 0) {
    // The last answer moves on, in place: one processor keeps running.
    ProcessorRecord& record = script.samples[script.queued - 1].records[0];
    record.idle += script.advanceIdle;
    record.kernel += script.advanceIdle;
    record.user += script.advanceTotal - script.advanceIdle;
  }
  const Sample& sample = script.samples[script.consumed - 1];
  if (sample.status < 0) return sample.status;
  const ULONG needed =
      static_cast<ULONG>(script.processorCount) * sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION);
  if (returnLength != nullptr) *returnLength = needed;
  // As on Windows: the buffer must have room for every processor.
  if (length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* records = static_cast<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION*>(information);
  for (int i = 0; i < sample.count && i < script.processorCount; ++i) {
    records[i].IdleTime.QuadPart = static_cast<LONGLONG>(sample.records[i].idle);
    records[i].KernelTime.QuadPart = static_cast<LONGLONG>(sample.records[i].kernel);
    records[i].UserTime.QuadPart = static_cast<LONGLONG>(sample.records[i].user);
  }
  return sample.status;
}

NTSTATUS AnswerZwQueryInformationProcess(HANDLE process, ULONG informationClass,
                                         PVOID information, ULONG length, PULONG returnLength) {
  ScriptLock lock;
  const ProcessScript* script = ProcessOf(process);
  if (script == nullptr) return STATUS_ACCESS_DENIED;
  if (informationClass != 27) return STATUS_INVALID_INFO_CLASS;
  if (script->nativeStatus < 0) return script->nativeStatus;
  const size_t bytes = script->nativeImageName.size() * sizeof(char16_t);
  const size_t needed = sizeof(UNICODE_STRING) + bytes + sizeof(char16_t);
  if (returnLength != nullptr) *returnLength = static_cast<ULONG>(needed);
  if (needed > length) return STATUS_INFO_LENGTH_MISMATCH;
  auto* name = static_cast<UNICODE_STRING*>(information);
  // An empty counted string may have no buffer at all, as the one
  // RtlInitUnicodeString makes of a null source.
  if (bytes == 0) {
    name->Buffer = nullptr;
    name->Length = name->MaximumLength = 0;
    return STATUS_SUCCESS;
  }
  name->Buffer = reinterpret_cast<PWSTR>(name + 1);
  name->Length = static_cast<USHORT>(bytes);
  name->MaximumLength = static_cast<USHORT>(bytes + sizeof(char16_t));
  std::memcpy(name->Buffer, script->nativeImageName.c_str(), bytes + sizeof(char16_t));
  return STATUS_SUCCESS;
}

NTSTATUS AnswerZwCreateFile(PHANDLE file, ACCESS_MASK, POBJECT_ATTRIBUTES attributes,
                            PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID,
                            ULONG) {
  const UNICODE_STRING* name = attributes->ObjectName;
  HANDLE handle = OpenFile(std::u16string_view(name->Buffer, name->Length / 2), true);
  if (handle == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  *file = handle;
  return STATUS_SUCCESS;
}

BOOL AnswerQueryFullProcessImageNameW(HANDLE process, DWORD, LPWSTR name, PDWORD size) {
  ScriptLock lock;
  const ProcessScript* script = ProcessOf(process);
  if (script == nullptr || !script->hasFullImageName) return FALSE;
  if (script->fullImageName.size() + 1 > *size) return FALSE;
  std::memcpy(name, script->fullImageName.c_str(),
              (script->fullImageName.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(script->fullImageName.size());
  return script->fullImageResult;
}

BOOL AnswerGlobalMemoryStatusEx(MEMORYSTATUSEX* buffer) {
  ScriptLock lock;
  if (buffer->dwLength != sizeof(MEMORYSTATUSEX)) return FALSE;
  buffer->ullTotalPhys = script.memoryTotal;
  buffer->ullAvailPhys = script.memoryAvailable;
  return TRUE;
}

// A process that is not there does not exist; rights it does not grant are
// refused.
HANDLE AnswerOpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
  {
    ScriptLock lock;
    auto found = script.processIndex.find(processId);
    if (found == script.processIndex.end()) {
      lastError = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    const DWORD grantable = script.processes[found->second].grantableAccess;
    if (!GrantsAll(grantable, desiredAccess)) {
      lastError = ERROR_ACCESS_DENIED;
      return nullptr;
    }
  }
  HANDLE handle = CreateBackendHandle(ObjectKind::Process, ProcessCookie(processId), CloseNothing,
                                      ProcessAccessHeld(desiredAccess));
  if (handle == nullptr) lastError = ERROR_NOT_ENOUGH_MEMORY;
  return handle;
}

DWORD AnswerGetModuleFileNameExW(HANDLE process, HMODULE, LPWSTR fileName, DWORD size) {
  ScriptLock lock;
  script.counter += script.lookupMicroseconds;
  if (size == 0) return 0;
  const ProcessScript* target = ProcessOf(process);
  if (target == nullptr || !target->hasModuleFileName) return 0;
  // Cut to the buffer, terminator included, as the system does.
  const size_t copied = std::min<size_t>(target->moduleFileName.size(), size - 1);
  std::memcpy(fileName, target->moduleFileName.c_str(), copied * sizeof(char16_t));
  fileName[copied] = 0;
  return static_cast<DWORD>(copied);
}

HANDLE AnswerCreateFileW(LPCWSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                         HANDLE) {
  HANDLE file = OpenFile(fileName, false);
  return file == nullptr ? INVALID_HANDLE_VALUE : file;
}

BOOL AnswerGetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  ScriptLock lock;
  const auto index = reinterpret_cast<uintptr_t>(
      BackendObject(file, ObjectKind::File));
  if (index == 0 || index > script.files.size()) return FALSE;
  const FileScript& found = script.files[index - 1];
  std::memset(information, 0, sizeof *information);
  information->dwVolumeSerialNumber = found.volumeSerial;
  information->nFileIndexHigh = found.indexHigh;
  information->nFileIndexLow = found.indexLow;
  information->nNumberOfLinks = 1;
  return TRUE;
}

DWORD AnswerGetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer) {
  ScriptLock lock;
  if (!script.driveList.empty()) {
    const size_t copied = std::min<size_t>(script.driveList.size(), bufferLength);
    std::memcpy(buffer, script.driveList.data(), copied * sizeof(char16_t));
    return static_cast<DWORD>(copied);
  }
  const DWORD needed = static_cast<DWORD>(script.drives.size() * 4);
  if (needed + 1 > bufferLength) return needed + 1;
  DWORD at = 0;
  for (const auto& drive : script.drives) {
    buffer[at++] = drive.letter;
    buffer[at++] = u':';
    buffer[at++] = u'\\';
    buffer[at++] = 0;
  }
  buffer[at] = 0;
  return needed;
}

DWORD AnswerQueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD max) {
  ScriptLock lock;
  for (const auto& drive : script.drives) {
    if (deviceName[0] != drive.letter || deviceName[1] != u':' || deviceName[2] != 0) continue;
    if (drive.queryFails || drive.device.size() + 2 > max) return 0;
    std::memcpy(targetPath, drive.device.c_str(), (drive.device.size() + 1) * sizeof(char16_t));
    targetPath[drive.device.size() + 1] = 0;  // the list's closing NUL
    return static_cast<DWORD>(drive.device.size() + 2);
  }
  return 0;
}

UINT AnswerGetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  ScriptLock lock;
  return CopyDirectory(script.windowsDirectory, buffer, size);
}

UINT AnswerGetSystemDirectoryW(LPWSTR buffer, UINT size) {
  ScriptLock lock;
  return CopyDirectory(script.systemDirectory, buffer, size);
}

DWORD AnswerGetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
  ScriptLock lock;
  const std::u16string_view path(shortPath);
  std::u16string_view result = path;
  for (const auto& [from, to] : script.longPaths) {
    if (EqualFolded(from, path)) result = to;
  }
  if (result.size() + 1 > bufferLength) return static_cast<DWORD>(result.size() + 1);
  // Source and target may be one buffer; copy through a stack buffer.
  char16_t copy[1024];
  if (result.size() >= 1024) return 0;
  std::memcpy(copy, result.data(), result.size() * sizeof(char16_t));
  std::memcpy(longPath, copy, result.size() * sizeof(char16_t));
  longPath[result.size()] = 0;
  return static_cast<DWORD>(result.size());
}

BOOL AnswerEnumProcesses(DWORD* processIds, DWORD size, DWORD* bytesReturned) {
  ScriptLock lock;
  const size_t room = size / sizeof(DWORD);
  size_t stored = 0;
  if (!script.enumeration.empty()) {
    for (; stored < room && stored < script.enumeration.size(); ++stored) {
      processIds[stored] = script.enumeration[stored];
    }
  } else {
    for (; stored < room && stored < script.processes.size(); ++stored) {
      processIds[stored] = script.processes[stored].id;
    }
  }
  *bytesReturned = static_cast<DWORD>(stored * sizeof(DWORD));
  return TRUE;
}

BOOL AnswerGetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime,
                           FILETIME* kernelTime, FILETIME* userTime) {
  ScriptLock lock;
  const ProcessScript* target = ProcessOf(process);
  if (target == nullptr || target->timesFail) return FALSE;
  *creationTime = platform::ToFileTime(target->creationTime);
  *exitTime = platform::ToFileTime(0);
  *kernelTime = platform::ToFileTime(target->kernelTime);
  *userTime = platform::ToFileTime(target->userTime);
  return TRUE;
}

// A name a test took away is missing; every other entry point is there.
bool ExportPresent(const char* name) {
  ScriptLock lock;
  return !ExportMissingLocked(name);
}

// The double has no source of its own to keep open.
void NativeLibraryLoaded() {}
void NativeLibraryFreed() {}

bool EnvironmentVariable(const char16_t* name, size_t nameLength, char16_t* value,
                         size_t capacity, size_t* length) {
  ScriptLock lock;
  for (const auto& [variable, text] : script.environment) {
    if (!EqualFolded(variable, std::u16string_view(name, nameLength))) continue;
    *length = text.size();
    if (value != nullptr) {
      for (size_t i = 0; i < text.size() && i < capacity; ++i) value[i] = text[i];
    }
    return true;
  }
  return false;
}

}  // namespace tavrel::platform

// ---- The data sources that are no row ----

using tavrel::testing::ScriptLock;
using tavrel::testing::script;

DWORD GetLastError() { return tavrel::testing::lastError; }

void GetSystemInfo(SYSTEM_INFO* systemInfo) {
  std::memset(systemInfo, 0, sizeof *systemInfo);
  const int machineProcessors = tavrel::testing::ProcessorDouble::SystemInfoProcessors();
  tavrel::testing::ScriptLock lock;
  systemInfo->dwNumberOfProcessors = static_cast<DWORD>(
      machineProcessors >= 0 ? machineProcessors : tavrel::testing::script.processorCount);
  systemInfo->dwPageSize = 4096;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  ScriptLock lock;
  count->QuadPart = static_cast<LONGLONG>(script.counter);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 1000000;
  return TRUE;
}

DWORD GetVersion() {
  ScriptLock lock;
  return script.version;
}

// What the script gives as the process's program; see ProcessScript.
uint64_t tavrel::platform::AnswerProcessImageStamp(HANDLE process) {
  ScriptLock lock;
  const tavrel::testing::ProcessScript* target = tavrel::testing::ProcessOf(process);
  return target != nullptr ? target->imageStamp : 0;
}

// Secrets that differ from one draw to the next, the same after each Reset.
bool tavrel::platform::AnswerDrawSecret(uint64_t (&secret)[2]) {
  ScriptLock lock;
  const uint64_t draw = ++tavrel::testing::script.secretsDrawn;
  secret[0] = draw * 0x9E3779B97F4A7C15ull;
  secret[1] = ~draw * 0xC2B2AE3D27D4EB4Full;
  return true;
}

// What the script gives as the process's file; see ProcessScript.
tavrel::platform::ImageFile tavrel::platform::AnswerProcessImageFile(HANDLE process) {
  ScriptLock lock;
  const tavrel::testing::ProcessScript* target = tavrel::testing::ProcessOf(process);
  if (target == nullptr) return ImageFile();
  if (!target->imageFileWithTimes) ++tavrel::testing::script.imageFileReads;
  return target->imageFile;
}

// The file carried with the times, as the Linux backend's task iterator
// carries it; see ProcessScript.
tavrel::platform::ImageFile tavrel::platform::AnswerProcessImageFileAtHand(HANDLE process) {
  ScriptLock lock;
  const tavrel::testing::ProcessScript* target = tavrel::testing::ProcessOf(process);
  return target != nullptr && target->imageFileWithTimes ? target->imageFile : ImageFile();
}
