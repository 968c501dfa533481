// The terminal on Windows: a console screen buffer of tavrel-top's own while
// it shows the full screen, keys from the console's input, Ctrl-C through a
// console control handler. Written to the console API, which every Windows
// console (and Wine's) has.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "text/utf.h"
#include "tools/tavrel-top/format.h"
#include "tools/tavrel-top/terminal.h"
#include "tools/tavrel-top/text_win.h"

namespace tavrel::top {
namespace {

HANDLE stopEvent = nullptr;      // set by Ctrl-C, Ctrl-Break, closing the console
HANDLE finishedEvent = nullptr;  // set once the terminal is restored

BOOL WINAPI OnControl(DWORD type) {
  SetEvent(stopEvent);
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
  // Closing the console, logging off, shutting down: the process ends once
  // this returns, so give the loop time to stop the module and restore.
  WaitForSingleObject(finishedEvent, 4000);
  return TRUE;
}

bool IsConsole(HANDLE handle) {
  DWORD mode;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// UTF-8 to a console as UTF-16, to anything else (a file, a pipe) as it is.
bool WriteTo(DWORD which, std::string_view utf8) {
  const HANDLE handle = GetStdHandle(which);
  if (IsConsole(handle)) {
    const std::wstring wide = Widen(utf8);
    size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                         &written, nullptr) ||
          written == 0) {
        return false;
      }
      done += written;
    }
    return true;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) ||
        written == 0) {
      return false;
    }
    utf8.remove_prefix(written);
  }
  return true;
}

class WindowsTerminal final : public Terminal {
 public:
  explicit WindowsTerminal(bool fullScreen) {
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    finishedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnControl, TRUE);
    if (fullScreen) Enter();
  }

  ~WindowsTerminal() override {
    Leave();
    SetEvent(finishedEvent);
    SetConsoleCtrlHandler(OnControl, FALSE);
    CloseHandle(stopEvent);
    // finishedEvent stays: a control handler may still be waiting on it.
  }

  Clock::time_point Now() override { return Clock::now(); }

  Event WaitUntil(Clock::time_point deadline, Key* key) override {
    for (;;) {
      if (next_ < keys_.size()) {
        *key = keys_[next_++];
        return Event::kKey;
      }
      long wait = 0;
      if (!MillisecondsUntil(deadline, &wait)) return Event::kTimeout;
      const HANDLE handles[2] = {stopEvent, input_};
      const DWORD count = full_ && input_ != nullptr ? 2 : 1;
      const DWORD result =
          WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(wait));
      if (result == WAIT_OBJECT_0) return Event::kQuit;
      if (result == WAIT_OBJECT_0 + 1) {
        if (TakeInput()) return Event::kResize;
      } else if (result != WAIT_TIMEOUT) {
        Sleep(static_cast<DWORD>(wait));  // cannot wait on the handles: on the clock
      }
    }
  }

  bool Write(std::string_view utf8) override { return WriteTo(STD_OUTPUT_HANDLE, utf8); }

  size_t Width() override {
    const SMALL_RECT window = Window();
    return static_cast<size_t>(window.Right - window.Left + 1);
  }
  size_t Height() override {
    const SMALL_RECT window = Window();
    return static_cast<size_t>(window.Bottom - window.Top + 1);
  }

  // A line fits Width() cells as a terminal counts them (two for a wide
  // character, none for a mark); a console may also give each UTF-16 unit a
  // cell of its own (Wine's does), so a line is cut at as many units too.
  // Where the two counts differ, the row is blanked first and the text
  // written over it, since the console alone knows where the text ends.
  bool Draw(const std::vector<std::string>& lines) override {
    const SMALL_RECT window = Window();
    const size_t width = static_cast<size_t>(window.Right - window.Left + 1);
    for (SHORT row = 0; row <= window.Bottom - window.Top; ++row) {
      const std::string line =
          static_cast<size_t>(row) < lines.size() ? FirstColumns(lines[row], width) : std::string();
      std::wstring text = Widen(line);
      if (text.size() > width) {
        size_t kept = width;
        if (kept > 0 && IsHighSurrogate(text[kept - 1])) --kept;  // never half a pair
        text.resize(kept);
      }
      const bool sameCells = text.size() == Columns(line);
      COORD at = {window.Left, static_cast<SHORT>(window.Top + row)};
      DWORD done = 0;
      if (!sameCells) {
        FillConsoleOutputCharacterW(screen_, L' ', static_cast<DWORD>(width), at, &done);
      }
      if (!text.empty() &&
          !WriteConsoleOutputCharacterW(screen_, text.data(), static_cast<DWORD>(text.size()), at,
                                        &done)) {
        return false;
      }
      if (sameCells && text.size() < width) {
        at.X = static_cast<SHORT>(at.X + text.size());
        FillConsoleOutputCharacterW(screen_, L' ', static_cast<DWORD>(width - text.size()), at,
                                    &done);
      }
    }
    return true;
  }

  void Leave() override {
    if (!full_) return;
    // Blank, with the cursor shown, before the console's own screen comes
    // back: a console that renders to a terminal (Wine's) keeps what the
    // terminal last showed.
    Draw({});
    CONSOLE_CURSOR_INFO cursor = {savedCursor_.dwSize != 0 ? savedCursor_.dwSize : 25, TRUE};
    SetConsoleCursorInfo(screen_, &cursor);
    if (screen_ == original_) SetConsoleCursorInfo(screen_, &savedCursor_);
    SetConsoleActiveScreenBuffer(original_);
    if (screen_ != original_) CloseHandle(screen_);
    if (input_ != nullptr) SetConsoleMode(input_, savedInputMode_);
    screen_ = original_;
    full_ = false;
  }

 private:
  void Enter() {
    original_ = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!GetConsoleCursorInfo(original_, &savedCursor_)) savedCursor_ = {25, TRUE};
    screen_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (screen_ == INVALID_HANDLE_VALUE || !SetConsoleActiveScreenBuffer(screen_)) {
      if (screen_ != INVALID_HANDLE_VALUE) CloseHandle(screen_);
      screen_ = original_;  // draw over the console's own screen instead
    }
    CONSOLE_CURSOR_INFO cursor = {1, FALSE};
    SetConsoleCursorInfo(screen_, &cursor);
    // Keys one by one, without echo; Ctrl-C still goes to the handler.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    input_ = nullptr;
    if (IsConsole(input) && GetConsoleMode(input, &savedInputMode_) &&
        SetConsoleMode(input, ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT)) {
      input_ = input;
    }
    full_ = true;
  }

  // Takes the keys out of the console's input; true when the window
  // changed size. Other input (the mouse, focus) is dropped.
  bool TakeInput() {
    INPUT_RECORD records[32];
    DWORD count = 0;
    if (!ReadConsoleInputW(input_, records, 32, &count)) {
      input_ = nullptr;
      return false;
    }
    keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
    bool resized = false;
    for (DWORD i = 0; i < count; ++i) {
      if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown) {
        const KEY_EVENT_RECORD& event = records[i].Event.KeyEvent;
        const Key key = KeyOf(event.uChar.UnicodeChar, event.wVirtualKeyCode);
        for (WORD n = 0; key != 0 && n < std::max<WORD>(event.wRepeatCount, 1); ++n) {
          keys_.push_back(key);
        }
      } else if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) {
        resized = true;
      }
    }
    return resized;
  }

  // The key a key press types, 0 for none yet (the first half of a
  // surrogate pair) or none at all (Shift alone, F1). Keys that type a
  // control character may come with it or without (Wine's console on a
  // terminal gives Esc as VK_ESCAPE alone).
  Key KeyOf(wchar_t unit, WORD virtualKey) {
    if (unit == 0) {
      switch (virtualKey) {
        case VK_ESCAPE: return kEscape;
        case VK_RETURN: return kEnter;
        case VK_BACK: return kBackspace;
        case VK_UP: return kKeyUp;
        case VK_DOWN: return kKeyDown;
        case VK_PRIOR: return kKeyPageUp;
        case VK_NEXT: return kKeyPageDown;
        case VK_HOME: return kKeyHome;
        case VK_END: return kKeyEnd;
        default: return 0;
      }
    }
    const char16_t high = highSurrogate_;
    highSurrogate_ = 0;
    if (IsHighSurrogate(unit)) {
      highSurrogate_ = unit;
      return 0;
    }
    if (IsLowSurrogate(unit)) {
      return high != 0 ? CodePointOf(high, unit) : 0;
    }
    if (unit == L'\r') return kEnter;
    if (unit == 0x08) return kBackspace;
    return unit;
  }

  SMALL_RECT Window() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen_, &info)) return SMALL_RECT{0, 0, 79, 23};
    return info.srWindow;
  }

  bool full_ = false;
  std::vector<Key> keys_;    // keys read, from next_ on not yet returned
  size_t next_ = 0;
  char16_t highSurrogate_ = 0;  // of a pair whose second half is to come
  HANDLE original_ = nullptr;
  HANDLE screen_ = nullptr;
  HANDLE input_ = nullptr;
  DWORD savedInputMode_ = 0;
  CONSOLE_CURSOR_INFO savedCursor_ = {25, TRUE};
};

}  // namespace

bool StdoutIsTerminal() { return IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

std::unique_ptr<Terminal> OpenTerminal(bool fullScreen) {
  return std::make_unique<WindowsTerminal>(fullScreen);
}

bool WriteToStream(Stream stream, std::string_view utf8) {
  return WriteTo(stream == Stream::kError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, utf8);
}

std::vector<std::string> CommandLineArguments(int, char**) {
  // The command line as the system has it, in UTF-16, rather than argv in
  // the ANSI code page.
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace tavrel::top
