// The terminal on Linux: ANSI escape sequences on standard output, keys from
// standard input in non-canonical mode, signals through a pipe to poll.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tools/tavrel-top/terminal.h"

namespace tavrel::top {
namespace {

// The alternate screen with the cursor hidden, and back.
constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view kLeaveScreen = "\x1b[?25h\x1b[?1049l";

int signalPipe[2] = {-1, -1};

void OnSignal(int signalNumber) {
  const int saved = errno;
  const char byte = static_cast<char>(signalNumber);
  const ssize_t ignored = write(signalPipe[1], &byte, 1);
  static_cast<void>(ignored);
  errno = saved;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

class LinuxTerminal final : public Terminal {
 public:
  explicit LinuxTerminal(bool fullScreen) {
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) signalPipe[0] = signalPipe[1] = -1;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &savedPipe_);
    for (size_t i = 0; i < kSignals; ++i) {
      if (!fullScreen && (kHandled[i] == SIGWINCH || kHandled[i] == SIGTSTP)) continue;
      Catch(kHandled[i], &saved_[i]);
      caught_[i] = true;
    }
    if (fullScreen) Enter();
  }

  ~LinuxTerminal() override {
    Leave();
    for (size_t i = 0; i < kSignals; ++i) {
      if (caught_[i]) sigaction(kHandled[i], &saved_[i], nullptr);
    }
    sigaction(SIGPIPE, &savedPipe_, nullptr);
    if (signalPipe[0] >= 0) {
      close(signalPipe[0]);
      close(signalPipe[1]);
    }
    signalPipe[0] = signalPipe[1] = -1;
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
      if (!pending_.empty()) {
        long rest = 0;
        if (!MillisecondsUntil(restUntil_, &rest)) {
          TakeEnded();
          continue;
        }
        wait = std::min(wait, rest);
      }
      pollfd watched[2] = {{signalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      const nfds_t count = full_ && input_ ? 2 : 1;
      if (poll(watched, count, static_cast<int>(wait)) < 0) {
        if (errno == EINTR) continue;
        return Event::kTimeout;
      }
      if (watched[0].revents != 0) {
        const Event event = TakeSignals();
        if (event != Event::kTimeout) return event;
      }
      if (count == 2 && watched[1].revents != 0) TakeKeys();
    }
  }

  bool Write(std::string_view utf8) override { return WriteAll(STDOUT_FILENO, utf8); }

  // The last column stays free: a character written there leaves the cursor
  // waiting to wrap, and erasing to the end of the line would take it away.
  size_t Width() override {
    const size_t columns = Size().ws_col;
    return columns > 1 ? columns - 1 : 1;
  }
  size_t Height() override { return Size().ws_row; }

  bool Draw(const std::vector<std::string>& lines) override {
    std::string screen = "\x1b[H";
    for (size_t i = 0; i < lines.size(); ++i) {
      screen += lines[i];
      screen += "\x1b[K";  // the rest of the line
      if (i + 1 < lines.size()) screen += "\r\n";
    }
    screen += "\x1b[J";  // and every line below
    return WriteAll(STDOUT_FILENO, screen);
  }

  void Leave() override {
    if (!full_) return;
    WriteAll(STDOUT_FILENO, kLeaveScreen);
    if (input_) tcsetattr(STDIN_FILENO, TCSADRAIN, &savedModes_);
    full_ = false;
  }

 private:
  // Ctrl-C and Ctrl-\ from the terminal, and the signals that end a program,
  // stop it as q does; the terminal is restored on the way out.
  static constexpr int kHandled[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP};
  static constexpr size_t kSignals = sizeof kHandled / sizeof kHandled[0];

  static void Catch(int signalNumber, struct sigaction* saved) {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, saved);
  }

  void Enter() {
    // Keys are read only from a terminal; without one, Ctrl-C still stops.
    input_ = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedModes_) == 0;
    if (input_) {
      termios modes = savedModes_;
      modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C
      modes.c_cc[VMIN] = 1;
      modes.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSADRAIN, &modes);
    }
    WriteAll(STDOUT_FILENO, kEnterScreen);
    full_ = true;
  }

  // Ctrl-Z: the terminal as it was while stopped, the full screen again
  // after.
  void Suspend() {
    Leave();
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &standard, nullptr);
    raise(SIGTSTP);  // stops here until continued
    struct sigaction ignored;
    Catch(SIGTSTP, &ignored);
    Enter();
  }

  Event TakeSignals() {
    char received[32];
    Event event = Event::kTimeout;
    ssize_t count;
    while ((count = read(signalPipe[0], received, sizeof received)) > 0) {
      for (ssize_t i = 0; i < count; ++i) {
        switch (received[i]) {
          case SIGWINCH:
            if (event == Event::kTimeout) event = Event::kResize;
            break;
          case SIGTSTP:
            if (full_) Suspend();
            if (event == Event::kTimeout) event = Event::kResize;
            break;
          default:
            event = Event::kQuit;
        }
      }
    }
    return event;
  }

  // Reads what the terminal sent and takes the keys out of it; stops
  // watching an input that has ended.
  void TakeKeys() {
    char bytes[256];
    const ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
    if (count <= 0) {
      if (count == 0 || (errno != EINTR && errno != EAGAIN)) input_ = false;
      return;
    }
    pending_.append(bytes, static_cast<size_t>(count));
    keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
    TakeTerminalKeys(&pending_, &keys_);
    // The rest of a key is waited for from the read that brought its start.
    if (pending_.size() <= static_cast<size_t>(count)) restUntil_ = Clock::now() + kKeyRestWait;
  }

  // No more came for what is left of a key: what it is alone.
  void TakeEnded() {
    keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
    TakeEndedKeys(&pending_, &keys_);
  }

  static winsize Size() {
    winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
      size.ws_col = 80;
      size.ws_row = 24;
    }
    return size;
  }

  bool full_ = false;
  bool input_ = false;       // keys are read from standard input
  std::string pending_;      // the start of a key whose rest is still to come
  Clock::time_point restUntil_;  // when it stops waiting for that rest
  std::vector<Key> keys_;    // keys read, from next_ on not yet returned
  size_t next_ = 0;
  termios savedModes_ = {};
  struct sigaction saved_[kSignals] = {};
  bool caught_[kSignals] = {};
  struct sigaction savedPipe_ = {};
};

}  // namespace

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::unique_ptr<Terminal> OpenTerminal(bool fullScreen) {
  return std::make_unique<LinuxTerminal>(fullScreen);
}

bool WriteToStream(Stream stream, std::string_view utf8) {
  return WriteAll(stream == Stream::kError ? STDERR_FILENO : STDOUT_FILENO, utf8);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace tavrel::top
