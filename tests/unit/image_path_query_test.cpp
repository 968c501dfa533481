// From a process id to the path of its executable: which attempt answers,
// what the caller gets, and that every handle and block is given back.

#include "imagepath/image_path_query.h"

#include "entrypoints/entry_points.h"
#include "imagepath/native_api.h"
#include "tests/unit/image_path_fixture.h"

namespace tavrel::testing {
namespace {

using platform::ObjectKind;

constexpr DWORD kId = 1234;
constexpr DWORD kLimitedOnly = PROCESS_QUERY_LIMITED_INFORMATION;
const char16_t kModuleName[] = u"C:\\Tools\\module.exe";
const char16_t kImageName[] = u"C:\\Tools\\image.exe";
const char16_t kNativeName[] = u"\\Device\\HarddiskVolume1\\Tools\\native.exe";

struct QueryCase {
  const char* row;
  bool fullHandle;
  bool moduleFileName;
  bool win32ImageName;
  bool nativeUsable;
  bool sameFile;
  const char16_t* expectedPath;  // null: the buffer is left as it was
  int expectedFlag;
  int expectedResult;
  long processHandles;  // opened, and all closed again
  long nativeQueries;
};

// Every combination of what the system answers, and what the caller gets.
const QueryCase kWhichPath[] = {
    {"module file name", true, true, false, false, false, kModuleName, 1, 1, 1, 0},
    {"limited handle only", false, false, true, false, false, kImageName, 1, 1, 1, 0},
    {"limited handle, nothing", false, false, false, false, false, nullptr, 1, 0, 1, 0},
    {"native name unusable", true, false, true, false, false, kImageName, 1, 1, 2, 1},
    {"same file both ways", true, false, true, true, true, kImageName, 1, 1, 2, 1},
    {"different files", true, false, true, true, false, kNativeName, 0, 1, 2, 1},
    {"native name only", true, false, false, true, false, kNativeName, 0, 1, 2, 1},
    {"nothing at all", true, false, false, false, false, nullptr, 1, 0, 2, 1},
};

TEST_F(ImagePathTest, WhichPathTheCallerGets) {
  for (const QueryCase& c : kWhichPath) {
    SCOPED_TRACE(c.row);
    SystemDouble::Reset();
    ProcessScript process;
    process.id = kId;
    if (!c.fullHandle) process.grantableAccess = kLimitedOnly;
    process.hasModuleFileName = c.moduleFileName;
    process.moduleFileName = kModuleName;
    process.hasFullImageName = c.win32ImageName;
    process.fullImageName = kImageName;
    process.nativeImageName = kNativeName;
    process.nativeStatus = c.nativeUsable ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    SystemDouble::AddProcess(process);
    SystemDouble::AddFile({kImageName, false, 1, 0, 7});
    SystemDouble::AddFile({kNativeName, true, 1, 0, c.sameFile ? 7u : 8u});

    PathBuffer<64> path;
    bool flag = c.expectedFlag == 0;  // the opposite of what is expected
    EXPECT_EQ(QueryImagePath(kId, path.text, 64, &flag), c.expectedResult);
    EXPECT_EQ(path.Text(), c.expectedPath != nullptr ? c.expectedPath : u"untouched");
    EXPECT_EQ(flag, c.expectedFlag);
    EXPECT_EQ(Created(ObjectKind::Process), c.processHandles);
    EXPECT_EQ(SystemDouble::CallCount(Call::ZwQueryInformationProcess), c.nativeQueries);
    ExpectNothingOpen();
  }
}

// A process whose module file name cannot be read, with the given native
// name, and nothing else.
void AddNativeOnly(const std::u16string& nativeName) {
  ProcessScript process;
  process.id = kId;
  process.nativeImageName = nativeName;
  SystemDouble::AddProcess(process);
}

TEST_F(ImagePathTest, NativeNameMustFitWithItsTerminator) {
  constexpr DWORD kCapacity = 16;
  AddNativeOnly(std::u16string(kCapacity - 1, u'n'));
  PathBuffer<kCapacity> path;
  bool flag = true;
  EXPECT_EQ(QueryImagePath(kId, path.text, kCapacity, &flag), 1);
  EXPECT_EQ(path.Text(), std::u16string(kCapacity - 1, u'n'));
  EXPECT_EQ(flag, 0);

  AddNativeOnly(std::u16string(kCapacity, u'n'));
  path.Fill(u"untouched");
  EXPECT_EQ(QueryImagePath(kId, path.text, kCapacity, &flag), 0);
  EXPECT_EQ(path.Text(), u"untouched");
  EXPECT_EQ(flag, 1);

  AddNativeOnly(u"");
  EXPECT_EQ(QueryImagePath(kId, path.text, kCapacity, &flag), 1);
  EXPECT_EQ(path.Text(), u"");
  EXPECT_EQ(flag, 0);
}

TEST_F(ImagePathTest, ModuleFileNameCutByTheSystemNeverEndsInHalfAPair) {
  constexpr DWORD kCapacity = 16;
  // The system cuts to 15 characters, the 15th the first half of a pair.
  ProcessScript process;
  process.id = kId;
  process.hasModuleFileName = true;
  process.moduleFileName = std::u16string(14, u'm') + u"\U0001F600" + u"tail";
  SystemDouble::AddProcess(process);
  PathBuffer<kCapacity> path;
  bool flag = true;
  EXPECT_EQ(QueryImagePath(kId, path.text, kCapacity, &flag), 1);
  EXPECT_EQ(path.Text(), std::u16string(14, u'm'));

  // A whole pair in the last place stays.
  process.moduleFileName = std::u16string(13, u'm') + u"\U0001F600" + u"tail";
  SystemDouble::AddProcess(process);
  EXPECT_EQ(QueryImagePath(kId, path.text, kCapacity, &flag), 1);
  EXPECT_EQ(path.Text(), std::u16string(13, u'm') + u"\U0001F600");
}

TEST_F(ImagePathTest, NativeQueryIsSkippedOnWindows2000AndWithoutMemory) {
  AddNativeOnly(kNativeName);
  PathBuffer<64> path;
  bool flag = true;
  SystemDouble::SetVersion(5, 0);
  EXPECT_EQ(QueryImagePath(kId, path.text, 64, &flag), 0);
  EXPECT_EQ(SystemDouble::CallCount(Call::ZwQueryInformationProcess), 0);

  SystemDouble::SetVersion(5, 1);
  HeapDouble::FailMalloc(1);
  EXPECT_EQ(QueryImagePath(kId, path.text, 64, &flag), 0);
  EXPECT_EQ(HeapDouble::FailedAllocations(), 1);
  EXPECT_EQ(SystemDouble::CallCount(Call::ZwQueryInformationProcess), 0);
  EXPECT_EQ(path.Text(), u"untouched");
  HeapDouble::Clear();

  EXPECT_EQ(QueryImagePath(kId, path.text, 64, &flag), 1);
  EXPECT_EQ(path.Text(), kNativeName);
}

TEST_F(ImagePathTest, Win32ImageNameCountsOnlyWhenTheCallReturnsOne) {
  ProcessScript process;
  process.id = kId;
  process.grantableAccess = kLimitedOnly;
  process.hasFullImageName = true;
  process.fullImageName = kImageName;
  process.fullImageResult = 2;
  SystemDouble::AddProcess(process);
  PathBuffer<64> path;
  bool flag = false;
  EXPECT_EQ(QueryImagePath(kId, path.text, 64, &flag), 0);
  EXPECT_EQ(flag, 1);
}

TEST_F(ImagePathTest, WithoutTheWin32ImageNameTheLimitedHandleIsOnlyOpenedAndClosed) {
  SystemDouble::SetExportPresent("QueryFullProcessImageNameW", false);
  AddNativeOnly(kNativeName);
  PathBuffer<64> path;
  bool flag = true;
  EXPECT_EQ(QueryImagePath(kId, path.text, 64, &flag), 1);
  EXPECT_EQ(path.Text(), kNativeName);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(Created(ObjectKind::Process), 2);
  EXPECT_EQ(SystemDouble::CallCount(Call::QueryFullProcessImageNameW), 0);
}

TEST_F(ImagePathTest, SameFileNeedsBothOpenAndEveryIdentityFieldEqual) {
  const char16_t kWin32[] = u"C:\\a.exe";
  const char16_t kNative[] = u"\\Device\\HarddiskVolume1\\a.exe";
  struct IdentityCase {
    const char* what;
    FileScript native;
    int same;
  };
  const IdentityCase cases[] = {
      {"identical", {kNative, true, 1, 2, 3}, 1},
      {"volume serial differs", {kNative, true, 9, 2, 3}, 0},
      {"index high differs", {kNative, true, 1, 9, 3}, 0},
      {"index low differs", {kNative, true, 1, 2, 9}, 0},
      {"native path missing", {u"\\Device\\Other\\a.exe", true, 1, 2, 3}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SystemDouble::Reset();
    SystemDouble::AddFile({kWin32, false, 1, 2, 3});
    SystemDouble::AddFile(c.native);
    EXPECT_EQ(IsSameFile(kWin32, kNative), c.same);
    ExpectNothingOpen();
  }

  SystemDouble::Reset();
  SystemDouble::AddFile({kNative, true, 1, 2, 3});
  EXPECT_EQ(IsSameFile(kWin32, kNative), 0);  // the Win32 path is missing
  EXPECT_EQ(SystemDouble::CallCount(Call::ZwCreateFile), 0);

  SystemDouble::AddFile({kWin32, false, 1, 2, 3});
  for (int nth : {1, 2}) {
    SystemDouble::FailCall(Call::GetFileInformationByHandle, nth);
    EXPECT_EQ(IsSameFile(kWin32, kNative), 0) << "information call " << nth << " fails";
  }
  EXPECT_EQ(IsSameFile(kWin32, kNative), 1);
}

TEST_F(ImagePathTest, NativeEntryPointsAreBoundOnceAndRetriedWhileMissing) {
  const char16_t kNative[] = u"\\Device\\HarddiskVolume1\\a.exe";
  SystemDouble::AddFile({kNative, true, 1, 2, 3});
  auto lookups = [] { return platform::GetKernelStats().entryPointLookups; };
  auto open = [&] {
    HANDLE file = nullptr;
    const int opened = OpenNativeFile(&file, kNative);
    if (opened) CloseHandle(file);
    return opened;
  };

  SystemDouble::SetExportPresent("ZwCreateFile", false);
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(lookups(), 2);
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(lookups(), 3);  // only the missing one is looked up again

  SystemDouble::SetExportPresent("ZwCreateFile", true);
  EXPECT_EQ(open(), 1);
  EXPECT_EQ(lookups(), 4);
  EXPECT_EQ(open(), 1);
  EXPECT_EQ(lookups(), 4);

  // Without the string function nothing is handed to the open.
  EntryPoints::ForgetCachedEntryPoints();
  SystemDouble::SetExportPresent("RtlInitUnicodeString", false);
  const long creates = SystemDouble::CallCount(Call::ZwCreateFile);
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(SystemDouble::CallCount(Call::ZwCreateFile), creates);
}

TEST_F(ImagePathTest, UnboundNativeQueryFailsQuietlyAndIsRetried) {
  SystemDouble::SetExportPresent("ZwQueryInformationProcess", false);
  AddNativeOnly(kNativeName);
  PathBuffer<64> path;
  bool flag = true;
  EXPECT_EQ(QueryImagePath(kId, path.text, 64, &flag), 0);
  SystemDouble::SetExportPresent("ZwQueryInformationProcess", true);
  EXPECT_EQ(QueryImagePath(kId, path.text, 64, &flag), 1);
  EXPECT_EQ(path.Text(), kNativeName);
}

}  // namespace
}  // namespace tavrel::testing
