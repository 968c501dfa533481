// Portable.
#include "imagepath/image_path.h"

#include <cstring>
#include <cwchar>

#include "text/bounded_string.h"
#include "imagepath/image_path_query.h"

namespace tavrel {
namespace {

// Intermediate path buffers hold MAX_PATH characters.
constexpr DWORD kPathCapacity = 260;
// Room for every drive's "X:\" and its NUL, and the list's closing NUL.
constexpr DWORD kDriveListCapacity = 512;

// The native device namespace; only such paths name a drive's device.
constexpr WCHAR kDevicePrefix[] = WIDE("\\Device\\");
// The object manager's directory of DOS device names: "\??\C:\x" is "C:\x".
constexpr WCHAR kDosDevicesPrefix[] = WIDE("\\??\\");
// The Windows directory, as boot-time paths (smss.exe) name it.
constexpr WCHAR kSystemRootPrefix[] = WIDE("\\systemroot\\");
// Relative to the Windows directory, as some services' paths are given.
constexpr WCHAR kSystem32Prefix[] = WIDE("system32\\");

template <size_t N>
constexpr size_t Length(const WCHAR (&)[N]) {
  return N - 1;
}

template <size_t N>
bool StartsWith(const WCHAR* text, const WCHAR (&prefix)[N]) {
  return _wcsnicmp(text, prefix, Length(prefix)) == 0;
}

// Formats the directory and the rest into `work` when the rest begins with
// `prefix` and the directory can be had.
template <size_t N>
void ReplacePrefixWithDirectory(const WCHAR* rest, const WCHAR (&prefix)[N],
                                UINT(WINAPI* getDirectory)(LPWSTR, UINT), WCHAR* directory,
                                WCHAR* work) {
  if (!StartsWith(rest, prefix)) return;
  // A directory that does not fit is reported by the size it needs, with
  // nothing written: that is no directory either.
  const UINT length = getDirectory(directory, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) return;
  if (PathRemoveBackslashW(directory) == nullptr) return;
  BoundedFormat(work, kPathCapacity, WIDE("%s\\%s"), directory, rest + Length(prefix));
}

// The length of a text in a buffer of `capacity`, or `capacity` when the
// buffer holds no terminator.
size_t BoundedLength(const WCHAR* text, size_t capacity) {
  size_t length = 0;
  while (length < capacity && text[length] != 0) ++length;
  return length;
}

// The length of the "%NAME%" that `text` begins with, both signs counted;
// 0 when it begins with none.
size_t LeadingVariableLength(const WCHAR* text) {
  if (text[0] != WIDE('%')) return 0;
  size_t close = 1;
  while (text[close] != 0 && text[close] != WIDE('%')) ++close;
  return text[close] == WIDE('%') && close > 1 ? close + 1 : 0;
}

// `path` (at most 259 characters) into `output`, with the variable it begins
// with, if any, expanded: the system writes such paths ("%SystemRoot%\x").
// Every other % is part of a file name and stays as it stands, so that no
// process has the host's environment pasted into its path. False when the
// expansion fails or the result and its terminator need more than
// outputCapacity.
bool ExpandLeadingVariable(const WCHAR* path, WCHAR* output, DWORD outputCapacity) {
  const size_t variable = LeadingVariableLength(path);
  DWORD expanded = 1;  // the terminator
  if (variable != 0) {
    WCHAR name[kPathCapacity];
    BoundedCopy(name, variable + 1, path);
    expanded = ExpandEnvironmentStringsW(name, output, outputCapacity);
    if (expanded == 0 || expanded > outputCapacity) return false;
  }
  const size_t rest = wcslen(path + variable);
  if (expanded + rest > outputCapacity) return false;
  std::memcpy(output + expanded - 1, path + variable, (rest + 1) * sizeof(WCHAR));
  return true;
}

}  // namespace

bool ResolveImagePath(DWORD processId, WCHAR* path, DWORD capacity) {
  bool isWin32Path = true;
  if (!QueryImagePath(processId, path, capacity, &isWin32Path)) return false;
  WCHAR work[kPathCapacity];
  std::memset(work, 0, sizeof work);
  // Only the native image name is rewritten: a Win32 path that happens to
  // begin with "\Device\" is left as it is.
  if (!isWin32Path && DeviceToDrivePath(path, work, kPathCapacity, true)) {
    BoundedCopy(path, capacity, work);
  }
  if (!NormalizeImagePath(path, work, kPathCapacity, true)) return false;
  BoundedCopy(path, capacity, work);
  return true;
}

bool DeviceToDrivePath(const WCHAR* nativePath, WCHAR* output, DWORD outputCapacity,
                       bool longForm) {
  if (!StartsWith(nativePath, kDevicePrefix)) return false;
  // Zero-filled whole, so that the walk below never reads what the system
  // did not write.
  WCHAR drives[kDriveListCapacity];
  std::memset(drives, 0, sizeof drives);
  if (GetLogicalDriveStringsW(kDriveListCapacity - 1, drives) == 0) return false;

  WCHAR deviceName[3] = {WIDE(' '), WIDE(':'), 0};
  WCHAR target[kPathCapacity];
  for (const WCHAR* drive = drives; drive < drives + kDriveListCapacity - 1;) {
    deviceName[0] = drive[0];
    if (QueryDosDeviceW(deviceName, target, kPathCapacity) != 0) {
      const size_t length = BoundedLength(target, kPathCapacity);
      // The target must end where a path component ends.
      if (length < kPathCapacity && _wcsnicmp(nativePath, target, length) == 0 &&
          (nativePath[length] == WIDE('\\') || nativePath[length] == 0)) {
        BoundedFormat(output, outputCapacity, WIDE("%s%s"), deviceName, nativePath + length);
        if (longForm) GetLongPathNameW(output, output, outputCapacity);
        return true;
      }
    }
    while (drive < drives + kDriveListCapacity - 1 && *drive != 0) ++drive;
    ++drive;
    // A list that fills the buffer ends at its last place.
    if (drive >= drives + kDriveListCapacity - 1 || *drive == 0) break;
  }
  return false;
}

bool NormalizeImagePath(const WCHAR* path, WCHAR* output, DWORD outputCapacity, bool longForm) {
  WCHAR work[kPathCapacity];
  WCHAR directory[kPathCapacity];
  std::memset(work, 0, sizeof work);
  std::memset(directory, 0, sizeof directory);

  const WCHAR* rest = StartsWith(path, kDosDevicesPrefix) ? path + Length(kDosDevicesPrefix) : path;
  ReplacePrefixWithDirectory(rest, kSystemRootPrefix, GetWindowsDirectoryW, directory, work);
  // A rest that begins with a backslash cannot begin with "system32\": at
  // most one of the two rules writes the work string.
  ReplacePrefixWithDirectory(rest, kSystem32Prefix, GetSystemDirectoryW, directory, work);
  // No rule applied, or a rule's directory could not be had.
  if (work[0] == 0) BoundedCopy(work, kPathCapacity, rest);

  if (!ExpandLeadingVariable(work, output, outputCapacity)) return false;
  if (longForm) GetLongPathNameW(output, output, outputCapacity);
  return true;
}

}  // namespace tavrel
