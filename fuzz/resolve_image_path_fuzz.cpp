// ResolveImagePath from end to end against the test double, every answer of
// the system taken from the input: the process's module file name, Win32
// image name and native image name with its status, the rights it grants, the
// files both names open, the drives, the directories, the environment, the
// long names, the system's version, missing entry points and injected
// failures. Beyond memory errors: every handle opened is closed and every
// block freed; a result of 1 leaves a terminated text within the capacity; a
// process that is not there leaves the buffer untouched; a plain module file
// name comes back as it is.
//
// Input lines: pid=N (the id asked for; the process is 4), capacity=N
// (default 260), access=N, module=PATH, image=PATH, imageresult=N,
// native=PATH, status=N, file=PATH|SERIAL|HIGH|LOW, nativefile=PATH|SERIAL|
// HIGH|LOW, drive=X:DEVICE, baddrive=X:DEVICE, windows=DIR, system=DIR,
// env=NAME=VALUE, long=PATH|LONGPATH, version=MAJOR|MINOR, noexport=NAME,
// fail=CALL[|nth[|+]] (several, for different calls).

#include <string>

#include "fuzz/script.h"
#include "imagepath/image_path.h"

namespace {
constexpr DWORD kProcessId = 4;
constexpr DWORD kFullAccess =
    PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_QUERY_LIMITED_INFORMATION;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  using testing::SystemDouble;
  SystemDouble::Reset();

  testing::ProcessScript process;
  process.id = kProcessId;
  process.nativeStatus = STATUS_OBJECT_NAME_NOT_FOUND;
  DWORD asked = kProcessId;
  size_t capacity = 260;
  std::u16string windows = u"C:\\Windows", system = u"C:\\Windows\\system32";
  bool scriptedFailure = false, longPaths = false;
  ForEachLine(data, size, [&](std::string_view key, std::string_view value) {
    if (key == "pid") asked = static_cast<DWORD>(Number(value));
    if (key == "capacity") capacity = Number(value, 260) % 1025;
    if (key == "access") process.grantableAccess = static_cast<DWORD>(Number(value));
    if (key == "module") {
      process.hasModuleFileName = true;
      process.moduleFileName = Widen(value);
    }
    if (key == "image") {
      process.hasFullImageName = true;
      process.fullImageName = Widen(value);
    }
    if (key == "imageresult") process.fullImageResult = static_cast<BOOL>(Number(value, 1));
    if (key == "native") {
      process.nativeImageName = Widen(value);
      if (process.nativeStatus == STATUS_OBJECT_NAME_NOT_FOUND) process.nativeStatus = STATUS_SUCCESS;
    }
    if (key == "status") process.nativeStatus = static_cast<NTSTATUS>(Number(value));
    if (key == "file" || key == "nativefile") {
      testing::FileScript file;
      file.path = Widen(SplitOff(&value));
      file.native = key == "nativefile";
      file.volumeSerial = static_cast<DWORD>(Number(SplitOff(&value)));
      file.indexHigh = static_cast<DWORD>(Number(SplitOff(&value)));
      file.indexLow = static_cast<DWORD>(Number(SplitOff(&value)));
      SystemDouble::AddFile(file);
    }
    if (key == "drive" || key == "baddrive") {
      const std::u16string text = Widen(value);
      if (text.size() >= 2 && text[1] == u':') {
        SystemDouble::AddDrive(text[0], text.substr(2), key == "baddrive");
      }
    }
    if (key == "windows") windows = Widen(value);
    if (key == "system") system = Widen(value);
    if (ScriptEnvironmentLine(key, value) && key == "long") longPaths = true;
    if (key == "version") {
      const int major = static_cast<int>(Number(SplitOff(&value)));
      SystemDouble::SetVersion(major, static_cast<int>(Number(value)));
    }
    if (key == "noexport") {
      SystemDouble::SetExportPresent(std::string(value).c_str(), false);
      scriptedFailure = true;
    }
    if (key == "fail") {
      const Failure failure = ParseFailure(value);
      Arm(failure);
      scriptedFailure = scriptedFailure || failure.valid;
    }
  });
  SystemDouble::SetWindowsDirectory(windows, system);
  SystemDouble::AddProcess(process);

  OutputBuffer path(capacity);
  const NothingLeftOpen open;
  const int result = ResolveImagePath(asked, path.get(), static_cast<DWORD>(capacity));
  open.Check();
  Check(result == 0 || result == 1, "result is neither 0 nor 1");
  std::u16string text;
  if (result == 1) Check(path.Text(&text), "no terminator within the capacity");
  if (asked != kProcessId) Check(result == 0 && path.Untouched(), "a process that is not there");

  // A module file name the full handle reads, with nothing to rewrite.
  const std::u16string& name = process.moduleFileName;
  const bool plain = asked == kProcessId && process.hasModuleFileName &&
                     (process.grantableAccess & kFullAccess) == kFullAccess && !scriptedFailure &&
                     !longPaths && !name.empty() && name.size() < std::min<size_t>(capacity, 260) &&
                     name.find(u'%') == std::u16string::npos &&
                     !StartsWithFolded(name, u"\\??\\") &&
                     !StartsWithFolded(name, u"\\systemroot\\") &&
                     !StartsWithFolded(name, u"system32\\");
  if (plain) Check(result == 1 && text == name, "a plain module file name changed");
  return 0;
}
