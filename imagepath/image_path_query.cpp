// Portable.
#include "imagepath/image_path_query.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "entrypoints/entry_points.h"
#include "imagepath/native_api.h"
#include "text/utf.h"
#include "win32/scoped_handle.h"

namespace tavrel {
namespace {

constexpr DWORD kFullAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;  // 0x410
constexpr DWORD kLimitedAccess = PROCESS_QUERY_LIMITED_INFORMATION;         // 0x1000
constexpr ULONG kProcessImageFileName = 27;
// A counted-string header followed by up to 260 characters, terminator
// included, on the 32-bit system; a longer name does not fit, and the query
// then fails rather than truncate.
constexpr ULONG kNativeNameBlockSize = 528;

// The Win32 image name through the limited handle. Systems before Vista lack
// the entry point: there this attempt opens and closes the handle and
// nothing else.
bool QueryWin32ImageName(DWORD processId, WCHAR* path, DWORD capacity) {
  ScopedKernelHandle limited(OpenProcess(kLimitedAccess, FALSE, processId));
  if (!limited) return false;
  auto queryFullProcessImageName = EntryPoints::LookUpQueryFullProcessImageNameW();
  if (queryFullProcessImageName == nullptr) return false;
  DWORD size = capacity;
  // Only exactly TRUE counts as success.
  return queryFullProcessImageName(limited.get(), 0, path, &size) == TRUE;
}

// The module file name is cut by the system to fit the buffer, terminated
// (or, before Vista, not). A name that fills the buffer may have been cut
// between the two halves of a pair, which hosts cannot decode: a high
// surrogate in its last place goes.
void DropHalfPairAtCut(WCHAR* path, DWORD capacity, DWORD length) {
  if (capacity == 0) return;
  // Some systems report a cut name by the buffer's size.
  DWORD end = length;
  if (length >= capacity) end = path[capacity - 1] == 0 ? capacity - 1 : capacity;
  if (end == 0 || end + 1 < capacity) return;
  if (IsHighSurrogate(path[end - 1])) path[end - 1] = 0;
}

bool IsWindows2000() {
  const DWORD version = GetVersion();
  return (version & 0xFF) == 5 && ((version >> 8) & 0xFF) == 0;
}

}  // namespace

bool QueryImagePath(DWORD processId, WCHAR* path, DWORD capacity, bool* isWin32Path) {
  *isWin32Path = true;
  ScopedKernelHandle full(OpenProcess(kFullAccess, FALSE, processId));
  if (full) {
    const DWORD length = GetModuleFileNameExW(full.get(), nullptr, path, capacity);
    if (length != 0) {
      DropHalfPairAtCut(path, capacity, length);
      return true;
    }
  }

  const bool win32Result = QueryWin32ImageName(processId, path, capacity);
  if (!full || IsWindows2000()) return win32Result;

  ScopedHeapBlock block(std::malloc(kNativeNameBlockSize));
  if (!block) return win32Result;
  ULONG returnLength = 0;
  const NTSTATUS status = NativeApi::ZwQueryInformationProcess(
      full.get(), kProcessImageFileName, block.get(), kNativeNameBlockSize, &returnLength);
  full.reset();
  if (status < 0) return win32Result;

  const auto* name = static_cast<const UNICODE_STRING*>(block.get());
  // The name and its terminator must fit the caller's buffer.
  if (static_cast<uint64_t>(name->Length) + 2 > 2 * static_cast<uint64_t>(capacity)) {
    return win32Result;
  }
  // Both names may stand for one file, reached two ways; the Win32 one is
  // the one a host can show.
  if (win32Result && IsSameFile(path, name->Buffer)) return true;
  *isWin32Path = false;
  // An empty name may come without a buffer.
  if (name->Length != 0) std::memcpy(path, name->Buffer, name->Length);
  path[name->Length / 2] = 0;
  return true;
}

bool IsSameFile(const WCHAR* win32Path, const WCHAR* nativePath) {
  ScopedKernelHandle win32File(CreateFileW(win32Path, FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  if (!win32File) return false;
  ScopedKernelHandle nativeFile;
  if (!OpenNativeFile(nativeFile.receive(), nativePath)) {
    nativeFile.release();  // not a handle: the open failed
    return false;
  }
  BY_HANDLE_FILE_INFORMATION win32Info;
  BY_HANDLE_FILE_INFORMATION nativeInfo;
  bool same = false;
  if (GetFileInformationByHandle(win32File.get(), &win32Info) &&
      GetFileInformationByHandle(nativeFile.get(), &nativeInfo)) {
    same = win32Info.dwVolumeSerialNumber == nativeInfo.dwVolumeSerialNumber &&
           win32Info.nFileIndexHigh == nativeInfo.nFileIndexHigh &&
           win32Info.nFileIndexLow == nativeInfo.nFileIndexLow;
  }
  // The Win32 handle closes first, then the native one (at the end of the
  // scope, which would otherwise close them the other way round).
  win32File.reset();
  return same;
}

bool OpenNativeFile(HANDLE* handle, const WCHAR* nativePath) {
  UNICODE_STRING name;
  // Without the string there is nothing to open: an unfilled string is never
  // handed on.
  if (!NativeApi::RtlInitUnicodeString(&name, nativePath)) return false;
  OBJECT_ATTRIBUTES attributes;
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = nullptr;
  attributes.ObjectName = &name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  attributes.SecurityDescriptor = nullptr;
  attributes.SecurityQualityOfService = nullptr;
  IO_STATUS_BLOCK ioStatus;
  const NTSTATUS status = NativeApi::ZwCreateFile(
      handle, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_READ_DATA, &attributes, &ioStatus, nullptr,
      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
      FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  return status >= 0;
}

}  // namespace tavrel
