// The mountinfo parsers on any text, as a mount point's name is anyone's
// choice who may mount. Beyond memory errors: each line either leaves the
// record as it was or gives a root and a mount point that begin with '/' and
// stand in the line as words; a path lies under a mount point exactly when
// it begins with the mount point decoded (its \ooo escapes made bytes) and
// goes on, if at all, with a new name; every path lies under "/".
//
// Input: mountinfo text; each line is also taken as a path, under the mount
// point of the line before.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "linux/procfs_linux.h"

namespace {

using namespace tavrel::platform::procfs;

using tavrel::fuzz::Check;

bool Octal(char c) { return c >= '0' && c <= '7'; }

// The bytes a mount point as mountinfo writes it stands for.
std::string Decoded(std::string_view mountPoint) {
  std::string bytes;
  for (size_t i = 0; i < mountPoint.size(); ++i) {
    if (mountPoint[i] == '\\' && i + 3 < mountPoint.size() && Octal(mountPoint[i + 1]) &&
        Octal(mountPoint[i + 2]) && Octal(mountPoint[i + 3])) {
      bytes += static_cast<char>((mountPoint[i + 1] - '0') * 64 + (mountPoint[i + 2] - '0') * 8 +
                                 (mountPoint[i + 3] - '0'));
      i += 3;
    } else {
      bytes += mountPoint[i];
    }
  }
  return bytes;
}

bool ExpectedUnder(std::string_view path, std::string_view mountPoint) {
  const std::string prefix = Decoded(mountPoint);
  if (path.substr(0, prefix.size()) != prefix) return false;
  return (!prefix.empty() && prefix.back() == '/') || path.size() == prefix.size() ||
         path[prefix.size()] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view previousMountPoint = "/";
  while (!text.empty()) {
    const std::string_view line = NextLine(&text);
    MountLine mount;
    mount.id = 7;
    if (ParseMountLine(line, &mount)) {
      Check(!mount.root.empty() && mount.root.front() == '/', "a root not from '/'");
      Check(!mount.mountPoint.empty() && mount.mountPoint.front() == '/',
            "a mount point not from '/'");
      Check(mount.mountPoint.find(' ') == std::string_view::npos, "a mount point with a blank");
      Check(mount.mountPoint.data() >= line.data() &&
                mount.mountPoint.data() + mount.mountPoint.size() < line.data() + line.size(),
            "a mount point not inside the line, or the line's last word");
    } else {
      Check(mount.id == 7, "a malformed line changed the record");
    }
    Check(PathUnderMountPoint(line, previousMountPoint) == ExpectedUnder(line, previousMountPoint),
          "a path under a mount point, or not, against the decoded mount point");
    if (!line.empty() && line.front() == '/') Check(PathUnderMountPoint(line, "/"), "not under /");
    previousMountPoint = line;
  }
  return 0;
}
