// The keys tavrel-top reads on the full screen, and how they come from a
// terminal's bytes. Portable and free of system calls.
#pragma once

#include <chrono>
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
// sequence is the Esc key. What may be the start of a key whose other bytes
// are still to come stays in *bytes for the next read: a UTF-8 sequence cut
// short, an Esc at the end (the Esc key, or the start of a sequence), an
// Esc with '[' and parameters or with 'O'. A malformed byte is U+FFFD.
void TakeTerminalKeys(std::string* bytes, std::vector<Key>* keys);

// How long what TakeTerminalKeys left waits for the rest of its bytes: a
// terminal sends a key's bytes in one write, so they come together even
// over a network; a person types Esc and then '[' much further apart.
constexpr std::chrono::milliseconds kKeyRestWait{40};

// The keys of what TakeTerminalKeys left in *bytes, once kKeyRestWait has
// passed without the rest: an Esc alone is the Esc key, an Esc with '[' or
// 'O' is Esc and that character, an escape sequence cut short after its
// parameters is dropped, a UTF-8 sequence cut short is U+FFFD.
void TakeEndedKeys(std::string* bytes, std::vector<Key>* keys);

// The key as a user would name it: "x", "^A" for a control character.
std::string KeyName(Key key);

// UTF-8 of one code point, appended to *utf8.
void AppendUtf8(char32_t codePoint, std::string* utf8);

}  // namespace tavrel::top
