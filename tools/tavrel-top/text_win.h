// UTF-8 and UTF-16 for tavrel-top's Windows files, and the system's text
// for an error code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tavrel::top {

// Converts text between UTF-8 and UTF-16 through the system's converters, each called twice: first
// without a buffer to learn the length, then to fill a string of exactly that size. SystemMessage
// builds on this, taking the system's UTF-16 text for an error code and passing it through Narrow.
// Nothing is kept between calls.
inline std::wstring Widen(std::string_view utf8) {
  // The system call fails on a length of zero, so empty text never reaches it.
  if (utf8.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
  return wide;
}

inline std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], length,
                      nullptr, nullptr);
  return utf8;
}

// "error N (the system's message)", or "error N" without one.
inline std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When no message is found, text stays null and length is 0, which leaves only the number in the
  // result.
  std::wstring message(text != nullptr ? text : L"", length);
  if (text != nullptr) LocalFree(text);
  // System messages usually end in a full stop and a line break, which would otherwise land before
  // the closing parenthesis.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  std::string result = "error " + std::to_string(code);
  if (!message.empty()) result += " (" + Narrow(message) + ")";
  return result;
}

}  // namespace tavrel::top
