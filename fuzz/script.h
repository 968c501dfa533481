// The input of the fuzz targets that run against the test double: lines of
// "key=value" that script what the system answers and pick the call's
// arguments. Lines with an unknown key are skipped, so every input means
// something; the seeds under fuzz/corpus/ show the keys each target reads.
//
// Text becomes UTF-16 one byte per code unit (bytes 80 to FF stand for U+0080
// to U+00FF). NUL bytes are dropped: a Win32 string never holds one.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/double/heap_double.h"
#include "tests/double/kernel_instruments.h"
#include "tests/double/system_double.h"
#include "win32/win32_contract.h"

namespace tavrel::fuzz {

using platform::Call;

// Calls each(key, value) for every "key=value" line.
template <typename Each>
void ForEachLine(const uint8_t* data, size_t size, Each each) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos) each(line.substr(0, equals), line.substr(equals + 1));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

inline std::u16string Widen(std::string_view text) {
  std::u16string wide;
  for (const char c : text) {
    if (c != 0) wide.push_back(static_cast<unsigned char>(c));
  }
  return wide;
}

// A decimal number, or hexadecimal after "0x"; `otherwise` when it is neither.
inline uint64_t Number(std::string_view text, uint64_t otherwise = 0) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end != text.data() ? value : otherwise;
}

// Splits "left|right" at the first '|'; right is empty without one.
inline std::string_view SplitOff(std::string_view* text) {
  const size_t bar = text->find('|');
  const std::string_view left = text->substr(0, bar);
  text->remove_prefix(bar == std::string_view::npos ? text->size() : bar + 1);
  return left;
}

// Scripts the environment and the long forms from an "env=NAME=VALUE" or a
// "long=PATH|LONGPATH" line; false for any other key.
inline bool ScriptEnvironmentLine(std::string_view key, std::string_view value) {
  if (key == "env") {
    const size_t equals = value.find('=');
    testing::SystemDouble::SetEnvironmentVariable(
        Widen(value.substr(0, equals)),
        equals == std::string_view::npos ? std::u16string() : Widen(value.substr(equals + 1)));
    return true;
  }
  if (key == "long") {
    const std::string_view from = SplitOff(&value);
    testing::SystemDouble::SetLongPath(Widen(from), Widen(value));
    return true;
  }
  return false;
}

struct CallName {
  const char* name;
  Call call;
};
// Every call that can be made to fail, by its row of win32/calls.inc.
inline constexpr CallName kCallNames[] = {
#define TAVREL_CALL_NAME(name, ...) {#name, Call::name},
#define TAVREL_LINKED TAVREL_CALL_NAME
#define TAVREL_EMULATED TAVREL_CALL_NAME
#define TAVREL_NTDLL TAVREL_CALL_NAME
#define TAVREL_KERNEL32 TAVREL_CALL_NAME
#include "win32/calls.inc"
#undef TAVREL_CALL_NAME
};
static_assert(sizeof kCallNames / sizeof kCallNames[0] == static_cast<size_t>(Call::kCount),
              "every call has a name");

// A failure to inject, written "Name", "Name|nth" or "Name|nth|+" (the nth
// call and every later one).
struct Failure {
  bool valid = false;
  Call call = Call::kCount;
  int nth = 1;
  bool fromThenOn = false;

  bool Fails(Call which, int ordinal) const {
    return valid && which == call && (fromThenOn ? ordinal >= nth : ordinal == nth);
  }
};

inline Failure ParseFailure(std::string_view text) {
  Failure failure;
  const std::string_view name = SplitOff(&text);
  for (const CallName& known : kCallNames) {
    if (name == known.name) {
      failure.valid = true;
      failure.call = known.call;
    }
  }
  if (!text.empty()) failure.nth = static_cast<int>(Number(SplitOff(&text), 1) % 64);
  if (failure.nth == 0) failure.nth = 1;
  failure.fromThenOn = text == "+";
  return failure;
}

inline void Arm(const Failure& failure) {
  if (failure.valid) testing::SystemDouble::FailCall(failure.call, failure.nth, failure.fromThenOn);
}

// A NUL-terminated copy on the heap, exactly as long as it needs to be, so
// that AddressSanitizer sees any read past the terminator.
class WideText {
 public:
  explicit WideText(const std::u16string& text) : text_(new WCHAR[text.size() + 1]) {
    for (size_t i = 0; i < text.size(); ++i) text_[i] = text[i];
    text_[text.size()] = 0;
  }
  ~WideText() { delete[] text_; }
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  const WCHAR* get() const { return text_; }

 private:
  WCHAR* text_;
};

// A buffer of exactly `capacity` characters (none for 0), filled with a
// pattern, so that writes past its end are caught and writes inside show.
class OutputBuffer {
 public:
  static constexpr WCHAR kFill = 0xA5A5;
  explicit OutputBuffer(size_t capacity) : capacity_(capacity), text_(new WCHAR[capacity]) {
    for (size_t i = 0; i < capacity; ++i) text_[i] = kFill;
  }
  ~OutputBuffer() { delete[] text_; }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  WCHAR* get() { return text_; }
  const WCHAR* get() const { return text_; }
  size_t capacity() const { return capacity_; }
  bool Untouched() const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (text_[i] != kFill) return false;
    }
    return true;
  }
  // The text up to its terminator; false when there is none in the buffer.
  bool Text(std::u16string* text) const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (text_[i] == 0) {
        text->assign(text_, text_ + i);
        return true;
      }
    }
    return false;
  }

 private:
  size_t capacity_;
  WCHAR* text_;
};

// Stops the run with a message: libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// Every process and file handle the call opened is closed again, and every
// block it took from malloc is freed.
class NothingLeftOpen {
 public:
  NothingLeftOpen() : mallocBlocks_(testing::HeapDouble::LiveMallocBlocks()) {}
  void Check() const {
    const platform::KernelStats stats = platform::GetKernelStats();
    fuzz::Check(stats.Live(platform::ObjectKind::Process) == 0, "a process handle left open");
    fuzz::Check(stats.Live(platform::ObjectKind::File) == 0, "a file handle left open");
    fuzz::Check(testing::HeapDouble::LiveMallocBlocks() == mallocBlocks_, "a malloc block not freed");
  }

 private:
  long mallocBlocks_;
};

inline bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (platform::FoldAscii(text[i]) != platform::FoldAscii(prefix[i])) return false;
  }
  return true;
}

inline bool EqualFolded(std::u16string_view left, std::u16string_view right) {
  return left.size() == right.size() && StartsWithFolded(left, right);
}

// A fuzz run of a path rewriting call (NormalizeImagePath, DeviceToDrivePath):
// a fresh double, and the call's arguments from "path=TEXT", "capacity=N"
// (default 260; from `minimumCapacity` to 1024) and "longform=0|1" (default
// 1) lines.
class PathCall {
 public:
  explicit PathCall(size_t minimumCapacity) : minimumCapacity_(minimumCapacity) {
    testing::SystemDouble::Reset();
  }

  // Takes a path, capacity or longform line; false for any other key.
  bool Read(std::string_view key, std::string_view value) {
    if (key == "path") {
      path = Widen(value);
    } else if (key == "capacity") {
      capacity = minimumCapacity_ + Number(value, 260) % (1025 - minimumCapacity_);
    } else if (key == "longform") {
      longForm = Number(value, 1) != 0;
    } else {
      return false;
    }
    return true;
  }

  // Calls `function` on a heap copy of the path, into `output`, and checks
  // that it left no handle open and no block taken.
  bool Run(bool (*function)(const WCHAR*, WCHAR*, DWORD, bool), OutputBuffer* output) const {
    const WideText input(path);
    const NothingLeftOpen open;
    const bool result = function(input.get(), output->get(), static_cast<DWORD>(capacity), longForm);
    open.Check();
    return result;
  }

  std::u16string path;
  size_t capacity = 260;
  bool longForm = true;

 private:
  size_t minimumCapacity_;
};

}  // namespace tavrel::fuzz
