// NormalizeImagePath with the Windows and system directories, the
// environment, the long names and injected failures all taken from the input.
// Beyond memory errors: a result of 1 leaves a terminated text within the
// output's capacity, and a plain path (no prefix to rewrite, no variable at
// its start) comes out exactly as it went in when it fits, and gives 0 when
// it does not.
//
// Input lines: path=TEXT, capacity=N (default 260), longform=0|1 (default 1),
// windows=DIR, system=DIR, env=NAME=VALUE, long=PATH|LONGPATH,
// fail=CALL[|nth[|+]].

#include <string>

#include "fuzz/script.h"
#include "imagepath/image_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  using testing::SystemDouble;
  PathCall call(0);
  std::u16string windows = u"C:\\Windows", system = u"C:\\Windows\\system32";
  Failure failure;
  ForEachLine(data, size, [&](std::string_view key, std::string_view value) {
    if (call.Read(key, value)) return;
    if (key == "windows") windows = Widen(value);
    if (key == "system") system = Widen(value);
    ScriptEnvironmentLine(key, value);
    if (key == "fail") failure = ParseFailure(value);
  });
  SystemDouble::SetWindowsDirectory(windows, system);
  Arm(failure);

  OutputBuffer output(call.capacity);
  const int result = call.Run(NormalizeImagePath, &output);
  Check(result == 0 || result == 1, "result is neither 0 nor 1");
  std::u16string text;
  if (result == 1) Check(output.Text(&text), "no terminator within the output's capacity");

  // A path with nothing to rewrite, expand or lengthen.
  std::u16string_view rest = call.path;
  if (StartsWithFolded(rest, u"\\??\\")) rest.remove_prefix(4);
  // Only a variable the path begins with is expanded; any other % is text.
  const size_t close = rest.find(u'%', 1);
  const bool beginsWithVariable = !rest.empty() && rest[0] == u'%' &&
                                  close != std::u16string_view::npos && close > 1;
  const bool plain = !beginsWithVariable &&
                     !StartsWithFolded(rest, u"\\systemroot\\") &&
                     !StartsWithFolded(rest, u"system32\\") && rest.size() < 260 && !call.longForm &&
                     !failure.valid;
  if (plain) {
    Check(result == (rest.size() < call.capacity ? 1 : 0), "a plain path's result");
    if (result == 1) Check(text == rest, "a plain path changed");
  }
  return 0;
}
