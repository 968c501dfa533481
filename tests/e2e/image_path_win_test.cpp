// The image path functions on the real system, under Wine: for the test
// program itself, for a child it starts, and for the system's own processes,
// which a 32-bit program on a 64-bit system cannot read the module file name
// of, so that the limited-handle and native-name attempts run for real.

#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "imagepath/image_path.h"
#include "imagepath/native_api.h"

namespace tavrel {
namespace {

std::wstring ModuleFileName(HANDLE process) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameExW(process, nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

std::wstring Resolved(DWORD processId, int* result) {
  wchar_t path[272] = {};
  *result = ResolveImagePath(processId, path, 272);
  return path;
}

bool SamePath(const std::wstring& left, const std::wstring& right) {
  return left.size() == right.size() && _wcsicmp(left.c_str(), right.c_str()) == 0;
}

bool IsDriveLetterPath(const std::wstring& path) {
  return path.size() > 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
}

TEST(ImagePathOnWindows, OwnProcessResolvesToItsModuleFileName) {
  const std::wstring expected = ModuleFileName(GetCurrentProcess());
  ASSERT_FALSE(expected.empty());
  int result = 0;
  EXPECT_TRUE(SamePath(Resolved(GetCurrentProcessId(), &result), expected));
  EXPECT_EQ(result, 1);
}

TEST(ImagePathOnWindows, ChildProcessResolvesToItsModuleFileName) {
  wchar_t self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --sleep";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &child));
  // A console child has no input to be idle on: wait until its modules are
  // listed instead.
  std::wstring expected;
  for (int waited = 0; waited < 5000 && expected.empty(); waited += 20) {
    expected = ModuleFileName(child.hProcess);
    if (expected.empty()) Sleep(20);
  }
  int result = 0;
  const std::wstring resolved = Resolved(child.dwProcessId, &result);
  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(expected.empty());
  EXPECT_TRUE(SamePath(resolved, expected))
      << std::string(resolved.begin(), resolved.end()) << " is not "
      << std::string(expected.begin(), expected.end());
}

// The test program's native image name, as the system reports it.
std::wstring NativeImageName() {
  alignas(8) unsigned char block[1024] = {};
  ULONG length = 0;
  if (NativeApi::ZwQueryInformationProcess(GetCurrentProcess(), 27, block, sizeof block,
                                           &length) < 0) {
    return std::wstring();
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(block);
  return std::wstring(name->Buffer, name->Length / 2);
}

TEST(ImagePathOnWindows, NativeNamesInBothFormsComeBackToTheDriveLetterPath) {
  const std::wstring expected = ModuleFileName(GetCurrentProcess());
  ASSERT_TRUE(IsDriveLetterPath(expected));

  // As the system names it: Wine says "\??\C:\...", Windows
  // "\Device\HarddiskVolumeN\...".
  const std::wstring native = NativeImageName();
  ASSERT_FALSE(native.empty());
  wchar_t work[260] = {};
  const wchar_t* normalizeFrom = native.c_str();
  if (DeviceToDrivePath(native.c_str(), work, 260, 1)) normalizeFrom = work;
  std::wstring rewritten = normalizeFrom;
  wchar_t output[260] = {};
  ASSERT_EQ(NormalizeImagePath(rewritten.c_str(), output, 260, 1), 1) << "from the native name";
  EXPECT_TRUE(SamePath(output, expected));

  // The device form of the same path, built from the drive's own target.
  const wchar_t drive[3] = {expected[0], L':', 0};
  wchar_t target[260] = {};
  ASSERT_NE(QueryDosDeviceW(drive, target, 260), 0u);
  const std::wstring devicePath = std::wstring(target) + expected.substr(2);
  ASSERT_EQ(devicePath.compare(0, 8, L"\\Device\\"), 0) << "drive target is not a device";
  ASSERT_EQ(DeviceToDrivePath(devicePath.c_str(), work, 260, 1), 1);
  ASSERT_EQ(NormalizeImagePath(work, output, 260, 1), 1);
  EXPECT_TRUE(SamePath(output, expected));
}

std::wstring FullImageName(HANDLE process) {
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  return QueryFullProcessImageNameW(process, 0, path, &size) ? std::wstring(path, size)
                                                             : std::wstring();
}

TEST(ImagePathOnWindows, SystemProcessesComeOutWithDriveLetters) {
  std::vector<DWORD> ids(4096);
  DWORD bytes = 0;
  ASSERT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes));
  ids.resize(bytes / sizeof(DWORD));

  BOOL selfIsWow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &selfIsWow64);
  int checked = 0;
  int unreadableModules = 0;
  for (DWORD id : ids) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) continue;
    const std::wstring image = FullImageName(process);
    CloseHandle(process);
    const size_t slash = image.find_last_of(L'\\');
    const std::wstring name = slash == std::wstring::npos ? image : image.substr(slash + 1);
    if (_wcsicmp(name.c_str(), L"services.exe") != 0 && _wcsicmp(name.c_str(), L"explorer.exe") != 0) {
      continue;
    }
    SCOPED_TRACE(std::string(image.begin(), image.end()));
    HANDLE full = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (full != nullptr) {
      if (ModuleFileName(full).empty()) ++unreadableModules;
      CloseHandle(full);
    }
    int result = 0;
    const std::wstring resolved = Resolved(id, &result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(IsDriveLetterPath(resolved));
    EXPECT_TRUE(SamePath(resolved, image));
    ++checked;
  }
  EXPECT_GE(checked, 1) << "no services.exe or explorer.exe running";
  // A 32-bit program on a 64-bit system cannot read a 64-bit process's module
  // file name: these paths came from the other attempts.
  if (selfIsWow64) {
    EXPECT_GE(unreadableModules, 1);
  }
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  // The child of the child-process test: it only waits to be ended.
  if (argc == 2 && std::string(argv[1]) == "--sleep") {
    Sleep(30000);
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
