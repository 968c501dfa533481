// From whatever the query found to the long, drive-letter path a host shows.

#include "imagepath/image_path.h"

#include "text/bounded_string.h"

#include "tests/unit/image_path_fixture.h"

namespace tavrel::testing {
namespace {

constexpr DWORD kId = 4321;

// The machine of these cases: Windows in C:\Windows, drive C: on
// volume 1 and D: on volume 2, every long form equal to the path itself.
class ResolveTest : public ImagePathTest {
 protected:
  void SetUp() override {
    ImagePathTest::SetUp();
    SystemDouble::AddDrive(u'C', u"\\Device\\HarddiskVolume1");
    SystemDouble::AddDrive(u'D', u"\\Device\\HarddiskVolume2");
  }

  // The path ResolveImagePath gives for a process whose query yields `path`,
  // as a native image name when `native`, else as its module file name.
  static std::u16string Resolve(const std::u16string& path, bool native, int* result = nullptr) {
    ProcessScript process;
    process.id = kId;
    process.hasModuleFileName = !native;
    process.moduleFileName = path;
    process.nativeImageName = path;
    SystemDouble::AddProcess(process);
    PathBuffer<272> buffer;
    buffer.Fill(u"");
    const int resolved = ResolveImagePath(kId, buffer.text, 272);
    if (result != nullptr) *result = resolved;
    return buffer.Text();
  }
};

struct ResolveCase {
  const char16_t* path;
  bool native;
  const char16_t* expected;
};

TEST_F(ResolveTest, EachFormAHostMeetsAndTheFormsAroundThem) {
  SystemDouble::SetEnvironmentVariable(u"ProgramFiles", u"C:\\Program Files");
  const ResolveCase cases[] = {
      // One path of each form a host meets.
      {u"\\Device\\HarddiskVolume2\\Tools\\app.exe", true, u"D:\\Tools\\app.exe"},
      {u"\\SystemRoot\\System32\\smss.exe", false, u"C:\\Windows\\System32\\smss.exe"},
      {u"\\??\\C:\\Windows\\system32\\csrss.exe", false, u"C:\\Windows\\system32\\csrss.exe"},
      {u"system32\\svchost.exe", false, u"C:\\Windows\\system32\\svchost.exe"},
      {u"C:\\Tools\\app.exe", false, u"C:\\Tools\\app.exe"},
      // Only the four characters of "\??\" go; what follows stays.
      {u"\\??\\UNC\\server\\share\\app.exe", false, u"UNC\\server\\share\\app.exe"},
      // Prefixes match in any case.
      {u"\\SYSTEMROOT\\x.exe", false, u"C:\\Windows\\x.exe"},
      {u"SYSTEM32\\x.exe", false, u"C:\\Windows\\system32\\x.exe"},
      {u"\\??\\\\systemroot\\x.exe", false, u"C:\\Windows\\x.exe"},
      // A device no drive stands for keeps its native name.
      {u"\\Device\\Mup\\server\\x.exe", true, u"\\Device\\Mup\\server\\x.exe"},
      // A Win32 path is never rewritten, whatever it begins with.
      {u"\\Device\\HarddiskVolume1\\x.exe", false, u"\\Device\\HarddiskVolume1\\x.exe"},
      {u"\\device\\harddiskvolume1\\x.exe", true, u"C:\\x.exe"},
      // Environment variables: defined ones expand, others stay as written.
      {u"%ProgramFiles%\\app.exe", false, u"C:\\Program Files\\app.exe"},
      {u"%NotDefined%\\app.exe", false, u"%NotDefined%\\app.exe"},
      // Only the variable a path begins with is expanded: any other % is
      // part of a file name.
      {u"C:\\x\\%ProgramFiles%\\app.exe", false, u"C:\\x\\%ProgramFiles%\\app.exe"},
      {u"%ProgramFiles%\\%ProgramFiles%.exe", false, u"C:\\Program Files\\%ProgramFiles%.exe"},
      {u"\\Device\\HarddiskVolume2\\%ProgramFiles%\\app.exe", true,
       u"D:\\%ProgramFiles%\\app.exe"},
      {u"%%ProgramFiles%\\app.exe", false, u"%%ProgramFiles%\\app.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    int result = 0;
    EXPECT_EQ(Resolve(c.path, c.native, &result), c.expected);
    EXPECT_EQ(result, 1);
    ExpectNothingOpen();
  }
}

TEST_F(ResolveTest, DeviceMatchesOnlyAtAComponentBoundaryAndTheFirstDriveWins) {
  SystemDouble::Reset();
  SystemDouble::AddDrive(u'C', u"\\Device\\HarddiskVolume1");
  SystemDouble::AddDrive(u'X', u"\\Device\\HarddiskVolume9", /*queryFails=*/true);
  SystemDouble::AddDrive(u'E', u"\\Device\\HarddiskVolume10");
  SystemDouble::AddDrive(u'F', u"\\Device\\HarddiskVolume1");
  WCHAR output[260] = {};
  EXPECT_EQ(DeviceToDrivePath(u"\\Device\\HarddiskVolume10\\x.exe", output, 260, 0), 1);
  EXPECT_EQ(std::u16string(output), u"E:\\x.exe");
  EXPECT_EQ(DeviceToDrivePath(u"\\Device\\HarddiskVolume1\\x.exe", output, 260, 0), 1);
  EXPECT_EQ(std::u16string(output), u"C:\\x.exe");
  EXPECT_EQ(DeviceToDrivePath(u"\\Device\\HarddiskVolume1", output, 260, 0), 1);
  EXPECT_EQ(std::u16string(output), u"C:");

  // Nothing matches, the list cannot be had, or the path is no device path:
  // the output stays as it was.
  BoundedCopy(output, 260, u"kept");
  EXPECT_EQ(DeviceToDrivePath(u"\\Device\\HarddiskVolume9\\x.exe", output, 260, 0), 0);
  // A list that fills its buffer without an end is read up to its last unit.
  SystemDouble::SetDriveList(std::u16string(511, u'Z'));
  EXPECT_EQ(DeviceToDrivePath(u"\\Device\\HarddiskVolume1\\x.exe", output, 260, 0), 0);
  SystemDouble::SetDriveList(u"");
  EXPECT_EQ(DeviceToDrivePath(u"C:\\x.exe", output, 260, 0), 0);
  SystemDouble::FailCall(Call::GetLogicalDriveStringsW);
  EXPECT_EQ(DeviceToDrivePath(u"\\Device\\HarddiskVolume1\\x.exe", output, 260, 0), 0);
  EXPECT_EQ(std::u16string(output), u"kept");
}

TEST_F(ResolveTest, RewrittenPathsAreMadeLongTwice) {
  SystemDouble::SetLongPath(u"D:\\PROGRA~1\\app.exe", u"D:\\Program Files\\app.exe");
  EXPECT_EQ(Resolve(u"\\Device\\HarddiskVolume2\\PROGRA~1\\app.exe", true),
            u"D:\\Program Files\\app.exe");
  EXPECT_EQ(SystemDouble::CallCount(Call::GetLongPathNameW), 2);
  EXPECT_EQ(Resolve(u"D:\\PROGRA~1\\app.exe", false), u"D:\\Program Files\\app.exe");
  EXPECT_EQ(SystemDouble::CallCount(Call::GetLongPathNameW), 3);
}

TEST_F(ResolveTest, DirectoriesThatCannotBeHadLeaveThePathAsItWas) {
  SystemDouble::FailCall(Call::GetWindowsDirectoryW);
  EXPECT_EQ(Resolve(u"\\SystemRoot\\x.exe", false), u"\\SystemRoot\\x.exe");
  SystemDouble::FailCall(Call::GetSystemDirectoryW);
  EXPECT_EQ(Resolve(u"system32\\x.exe", false), u"system32\\x.exe");
  SystemDouble::FailCall(Call::PathRemoveBackslashW);
  EXPECT_EQ(Resolve(u"system32\\x.exe", false), u"system32\\x.exe");
  EXPECT_EQ(Resolve(u"system32\\x.exe", false), u"C:\\Windows\\system32\\x.exe");
  // Too long for the buffer: reported by its size, and not used.
  SystemDouble::SetWindowsDirectory(u"C:\\" + std::u16string(300, u'w'), u"C:\\System");
  EXPECT_EQ(Resolve(u"\\SystemRoot\\x.exe", false), u"\\SystemRoot\\x.exe");
}

TEST_F(ResolveTest, ExpansionMustFitTheWorkBuffer) {
  // 259 characters and the terminator fill the 260 of the work path.
  SystemDouble::SetEnvironmentVariable(u"Long", std::u16string(250, u'a'));
  const std::u16string fitsExactly = u"%Long%\\xy\\x.exe";  // 250 + 9 = 259
  const std::u16string oneTooMany = u"%Long%\\xyz\\x.exe";  // 250 + 10 = 260
  int result = 0;
  EXPECT_EQ(Resolve(fitsExactly, false, &result), std::u16string(250, u'a') + u"\\xy\\x.exe");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Resolve(oneTooMany, false, &result), oneTooMany);
  EXPECT_EQ(result, 0);

  // Not at the start, the same variable is part of a name and takes no room.
  EXPECT_EQ(Resolve(u"\\Device\\HarddiskVolume2\\%Long%\\xyzw.exe", true, &result),
            u"D:\\%Long%\\xyzw.exe");
  EXPECT_EQ(result, 1);
}

TEST_F(ResolveTest, CutsFallBeforeAPairNeverBetweenItsHalves) {
  // Paths whose 259th and 260th characters are the two halves of a pair:
  // the work buffer keeps 259 characters, and so would keep half a pair.
  const std::u16string pair = u"\U0001F600";
  const std::u16string a247(247, u'a');
  const std::u16string a255(255, u'a');
  struct CutCase {
    std::u16string path;
    std::u16string expected;
  };
  const CutCase cuts[] = {
      // Copied into the work buffer.
      {u"C:\\" + a255 + pair + u"x.exe", u"C:\\" + a255},
      // Formatted there with the Windows directory.
      {u"\\SystemRoot\\" + a247 + pair + u"x.exe", u"C:\\Windows\\" + a247},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(&c - cuts);
    int result = 0;
    EXPECT_EQ(Resolve(c.path, false, &result), c.expected);
    EXPECT_EQ(result, 1);
  }
}

TEST_F(ResolveTest, QueryThatFindsNothingLeavesTheBufferAlone) {
  PathBuffer<272> buffer;
  EXPECT_EQ(ResolveImagePath(777, buffer.text, 272), 0);
  EXPECT_EQ(buffer.Text(), u"untouched");
}

}  // namespace
}  // namespace tavrel::testing
