// BoundedCopy and BoundedFormat against what they promise: the first
// min(length, capacity - 1) characters and a NUL, nothing written after the
// NUL, S_OK exactly when the whole text fit; nothing at all for capacity 0 or
// above the maximum.
//
// Input lines: capacity=N (default 16), copy=TEXT, format=TEXT, arg=TEXT (up
// to four). The format keeps its %s (as many as there are arguments) and %%;
// every other % becomes a literal one, since the module formats nothing else.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/script.h"
#include "text/bounded_string.h"

namespace tavrel::fuzz {
namespace {

constexpr size_t kMaxArguments = 4;

// The format as BoundedFormat is called with it, and the text it stands for.
void PrepareFormat(const std::u16string& raw, const std::vector<std::u16string>& arguments,
                   std::u16string* format, std::u16string* expected) {
  size_t used = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != u'%') {
      format->push_back(raw[i]);
      expected->push_back(raw[i]);
    } else if (i + 1 < raw.size() && raw[i + 1] == u's' && used < kMaxArguments) {
      *format += u"%s";
      *expected += arguments[used++];
      ++i;
    } else if (i + 1 < raw.size() && raw[i + 1] == u'%') {
      *format += u"%%";
      expected->push_back(u'%');
      ++i;
    } else {
      *format += u"%%";
      expected->push_back(u'%');
    }
  }
}

// The buffer after a bounded write of `text`: its first characters, a NUL,
// and the fill beyond.
void ExpectBoundedWrite(const OutputBuffer& buffer, const std::u16string& text, const char* what) {
  const size_t kept = std::min(text.size(), buffer.capacity() - 1);
  std::u16string written;
  Check(buffer.Text(&written), what);
  Check(written == text.substr(0, kept), what);
  for (size_t i = kept + 1; i < buffer.capacity(); ++i) {
    Check(buffer.get()[i] == OutputBuffer::kFill, what);
  }
}

}  // namespace
}  // namespace tavrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  uint64_t capacity = 16;
  std::u16string source, rawFormat;
  std::vector<std::u16string> arguments;
  ForEachLine(data, size, [&](std::string_view key, std::string_view value) {
    if (key == "capacity") capacity = Number(value, 16);
    if (key == "copy") source = Widen(value);
    if (key == "format") rawFormat = Widen(value);
    if (key == "arg" && arguments.size() < kMaxArguments) arguments.push_back(Widen(value));
  });
  arguments.resize(kMaxArguments);
  std::u16string format, expected;
  PrepareFormat(rawFormat, arguments, &format, &expected);

  const WideText sourceText(source), formatText(format);
  std::vector<std::unique_ptr<WideText>> argumentTexts;
  for (const auto& argument : arguments) argumentTexts.push_back(std::make_unique<WideText>(argument));
  const WCHAR* a[kMaxArguments];
  for (size_t i = 0; i < kMaxArguments; ++i) a[i] = argumentTexts[i]->get();

  if (capacity == 0 || capacity > kMaxBoundedCapacity) {
    // Nothing may be written, whatever the buffer: a small one shows it.
    OutputBuffer buffer(8);
    BoundedCopy(buffer.get(), capacity, sourceText.get());
    Check(buffer.Untouched(), "BoundedCopy wrote with an invalid capacity");
    const HRESULT result =
        BoundedFormat(buffer.get(), capacity, formatText.get(), a[0], a[1], a[2], a[3]);
    Check(result == STRSAFE_E_INVALID_PARAMETER, "BoundedFormat accepted an invalid capacity");
    Check(buffer.Untouched(), "BoundedFormat wrote with an invalid capacity");
  } else {
    const size_t characters = capacity % 1025 == 0 ? 1 : capacity % 1025;
    OutputBuffer copied(characters);
    BoundedCopy(copied.get(), characters, sourceText.get());
    ExpectBoundedWrite(copied, source, "BoundedCopy");

    OutputBuffer formatted(characters);
    const HRESULT result =
        BoundedFormat(formatted.get(), characters, formatText.get(), a[0], a[1], a[2], a[3]);
    ExpectBoundedWrite(formatted, expected, "BoundedFormat");
    Check(result == (expected.size() < characters ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER),
          "BoundedFormat's result");
  }
  return 0;
}
