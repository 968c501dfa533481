// The keys tavrel-top reads on the full screen, and how they come from a
// terminal's bytes. Portable and free of system calls.
#pragma once

#include <string>
#include <vector>

namespace tavrel::top {

// A key: the Unicode code point it types (Enter '\n', Backspace kBackspace,
// Esc kEscape, Ctrl with a letter its control character), or one of the
// keys below, which type none.
using Key = char32_t;
constexpr Key kEnter = U'\n';
constexpr Key kEscape = 0x1B;
constexpr Key kBackspace = 0x7F;
constexpr Key kKeyUp = 0x110000;  // past every code point
constexpr Key kKeyDown = 0x110001;
constexpr Key kKeyPageUp = 0x110002;
constexpr Key kKeyPageDown = 0x110003;
constexpr Key kKeyHome = 0x110004;
constexpr Key kKeyEnd = 0x110005;

// Takes the keys out of the bytes a terminal sent: UTF-8 text, control
// characters (carriage return as Enter, BS and DEL as Backspace), and the
// escape sequences of the cursor, page, Home and End keys; other escape
// sequences (function keys, say) are dropped. An Esc that starts no
// sequence is the Esc key. A UTF-8 sequence cut short at the end stays in
// *bytes for the next read; a malformed byte is U+FFFD.
void TakeTerminalKeys(std::string* bytes, std::vector<Key>* keys);

// The key as a user would name it: "x", "^A" for a control character.
std::string KeyName(Key key);

// UTF-8 of one code point, appended to *utf8.
void AppendUtf8(char32_t codePoint, std::string* utf8);

}  // namespace tavrel::top
