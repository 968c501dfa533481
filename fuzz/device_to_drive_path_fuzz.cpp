// DeviceToDrivePath with the drive table, the long names and injected
// failures taken from the input, against what it promises: the first drive
// in the system's order whose device the native path continues with a
// backslash or ends at gives "X:" and the rest, cut to the output and made
// long; no match leaves the output untouched.
//
// Input lines: path=TEXT, capacity=N (default 260), longform=0|1 (default 1),
// drive=X:DEVICE (a drive), baddrive=X:DEVICE (one whose query fails), up to
// 130 of them (more than the module's list has room for, as no system has),
// long=PATH|LONGPATH, fail=CALL[|nth[|+]].

#include <string>
#include <vector>

#include "fuzz/script.h"
#include "imagepath/image_path.h"

namespace tavrel::fuzz {
namespace {

struct Drive {
  char16_t letter;
  std::u16string device;
  bool queryFails;
};

// Room the module gives the drive list and the device target.
constexpr size_t kDriveListCapacity = 511;
constexpr size_t kTargetCapacity = 260;

// What the output should hold afterwards; false when no drive matches.
bool ExpectedPath(const std::u16string& path, const std::vector<Drive>& drives,
                  const std::vector<std::pair<std::u16string, std::u16string>>& longPaths,
                  size_t capacity, bool longForm, const Failure& failure, std::u16string* out) {
  if (!StartsWithFolded(path, u"\\Device\\")) return false;
  if (failure.Fails(Call::GetLogicalDriveStringsW, 1)) return false;
  // A list longer than the module's buffer is not written at all.
  if (drives.size() * 4 + 1 > kDriveListCapacity) return false;
  int query = 0;
  for (const Drive& listed : drives) {
    if (failure.Fails(Call::QueryDosDeviceW, ++query)) continue;
    // The query answers for the first drive of that letter.
    const Drive* drive = &listed;
    for (const Drive& other : drives) {
      if (other.letter == listed.letter) {
        drive = &other;
        break;
      }
    }
    if (drive->queryFails || drive->device.size() + 2 > kTargetCapacity) continue;
    const std::u16string& device = drive->device;
    if (!StartsWithFolded(path, device)) continue;
    if (path.size() > device.size() && path[device.size()] != u'\\') continue;
    std::u16string rewritten = std::u16string(1, listed.letter) + u":" + path.substr(device.size());
    rewritten.resize(std::min(rewritten.size(), capacity - 1));
    if (longForm && !failure.Fails(Call::GetLongPathNameW, 1)) {
      std::u16string longPath = rewritten;
      for (const auto& [from, to] : longPaths) {
        if (EqualFolded(from, rewritten)) longPath = to;
      }
      if (longPath.size() + 1 <= capacity) rewritten = longPath;
    }
    *out = rewritten;
    return true;
  }
  return false;
}

}  // namespace
}  // namespace tavrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  using testing::SystemDouble;
  // At least one character: a capacity of 0 leaves nothing to make long.
  PathCall call(1);
  std::vector<Drive> drives;
  std::vector<std::pair<std::u16string, std::u16string>> longPaths;
  Failure failure;
  ForEachLine(data, size, [&](std::string_view key, std::string_view value) {
    if (call.Read(key, value)) return;
    if ((key == "drive" || key == "baddrive") && drives.size() < 130) {
      const std::u16string text = Widen(value);
      if (text.size() >= 2 && text[1] == u':') {
        drives.push_back({text[0], text.substr(2), key == "baddrive"});
        SystemDouble::AddDrive(text[0], text.substr(2), key == "baddrive");
      }
    }
    if (key == "long") {
      const std::string_view from = SplitOff(&value);
      longPaths.emplace_back(Widen(from), Widen(value));
      SystemDouble::SetLongPath(longPaths.back().first, longPaths.back().second);
    }
    if (key == "fail") failure = ParseFailure(value);
  });
  Arm(failure);

  std::u16string expected;
  const bool matches = ExpectedPath(call.path, drives, longPaths, call.capacity, call.longForm != 0,
                                    failure, &expected);

  OutputBuffer output(call.capacity);
  const int result = call.Run(DeviceToDrivePath, &output);
  if (!matches) {
    Check(result == 0, "a path no drive stands for was rewritten");
    Check(output.Untouched(), "the output changed without a match");
  } else {
    std::u16string text;
    Check(result == 1, "a drive's path was not rewritten");
    Check(output.Text(&text), "no terminator within the output's capacity");
    Check(text == expected, "the rewritten path");
  }
  return 0;
}
