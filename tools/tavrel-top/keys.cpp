// Portable.
#include "tools/tavrel-top/keys.h"

#include <cstddef>
#include <string_view>

#include "text/utf.h"

namespace tavrel::top {
namespace {

// The bytes of tail that are whole UTF-8 sequences: all but a last sequence
// whose lead byte announces more bytes than follow it.
size_t CompleteLength(std::string_view tail) {
  for (size_t back = 1; back <= 3 && back <= tail.size(); ++back) {
    const auto byte = static_cast<unsigned char>(tail[tail.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const size_t announced = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return announced > back ? tail.size() - back : tail.size();
  }
  return tail.size();
}

// The key of a CSI sequence's parameters and final byte, 0 for one that is
// not taken.
Key CsiKey(const std::string& parameters, char final) {
  switch (final) {
    case 'A': return kKeyUp;
    case 'B': return kKeyDown;
    case 'H': return kKeyHome;
    case 'F': return kKeyEnd;
    case '~':
      if (parameters == "5") return kKeyPageUp;
      if (parameters == "6") return kKeyPageDown;
      if (parameters == "1" || parameters == "7") return kKeyHome;
      if (parameters == "4" || parameters == "8") return kKeyEnd;
      return 0;
    default: return 0;
  }
}

// An escape sequence at bytes[at] (an Esc): its key or 0, and its length;
// 0 for the start of one whose end is still to come. With `ended` no more
// is coming: an Esc alone is the Esc key, an Esc with the '[' or 'O' that
// would begin a sequence is Esc and that character, and a sequence cut
// short after its parameters is dropped.
size_t EscapeSequence(const std::string& bytes, size_t at, bool ended, Key* key) {
  *key = kEscape;
  if (at + 1 >= bytes.size()) return ended ? 1 : 0;
  const char kind = bytes[at + 1];
  if (kind == 'O') {  // SS3: the cursor keys in application mode
    if (at + 2 >= bytes.size()) return ended ? 1 : 0;
    *key = CsiKey("", bytes[at + 2]);
    return 3;
  }
  if (kind != '[') return 1;  // Esc, then what follows as keys of their own
  // CSI: parameter bytes 0x30-0x3F, intermediates 0x20-0x2F, a final byte.
  size_t end = at + 2;
  while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] <= 0x3F) ++end;
  if (end == bytes.size()) {
    if (!ended) return 0;
    if (end == at + 2) return 1;  // Esc, then '['
    *key = 0;
    return end - at;
  }
  *key = CsiKey(bytes.substr(at + 2, end - at - 2), bytes[end]);
  return end + 1 - at;
}

void TakeKeys(std::string* bytes, bool ended, std::vector<Key>* keys) {
  const std::string& text = *bytes;
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead == 0x1B) {
      Key key = 0;
      const size_t length = EscapeSequence(text, at, ended, &key);
      if (length == 0) break;  // the rest comes later
      at += length;
      if (key != 0) keys->push_back(key);
    } else if (lead < 0x80) {
      keys->push_back(lead == '\r' ? kEnter : lead == 0x08 ? kBackspace : lead);
      ++at;
    } else {
      // A run of non-ASCII bytes, less a sequence cut short at the end.
      size_t end = at;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      if (end == text.size() && !ended) end = at + CompleteLength(text.substr(at));
      if (end == at) break;  // the rest comes later
      constexpr size_t kChunk = 64;
      std::string_view run(text.data() + at, end - at);
      if (run.size() > kChunk) run = run.substr(0, CompleteLength(run.substr(0, kChunk)));
      char16_t units[kChunk];
      const size_t count = Utf8ToUtf16(run, units, kChunk);
      for (size_t i = 0; i < count; ++i) {
        if (IsHighSurrogate(units[i]) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
          keys->push_back(CodePointOf(units[i], units[i + 1]));
          ++i;
        } else {
          keys->push_back(units[i]);  // U+FFFD for a malformed byte
        }
      }
      at += run.size();
    }
  }
  bytes->erase(0, at);
}

}  // namespace

void TakeTerminalKeys(std::string* bytes, std::vector<Key>* keys) {
  TakeKeys(bytes, false, keys);
}

void TakeEndedKeys(std::string* bytes, std::vector<Key>* keys) { TakeKeys(bytes, true, keys); }

std::string KeyName(Key key) {
  if (key < 0x20) return std::string("^") + static_cast<char>(key + 0x40);
  if (key == 0x7F) return "^?";
  std::string name;
  AppendUtf8(key, &name);
  return name;
}

void AppendUtf8(char32_t codePoint, std::string* utf8) {
  char16_t units[2] = {static_cast<char16_t>(codePoint), 0};
  size_t length = 1;
  if (codePoint >= 0x10000) {
    units[0] = static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
    length = 2;
  }
  char encoded[8];
  Utf16ToUtf8(units, length, encoded, sizeof encoded);
  *utf8 += encoded;
}

}  // namespace tavrel::top
