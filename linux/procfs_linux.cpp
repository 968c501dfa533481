#include "linux/procfs_linux.h"

#include <charconv>
#include <cstring>

#include "text/utf.h"

namespace tavrel::platform::procfs {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

void SkipSpaces(std::string_view* text) {
  while (!text->empty() && IsSpace(text->front())) text->remove_prefix(1);
}

// Reads one unsigned decimal number after optional blanks.
bool NextNumber(std::string_view* text, uint64_t* value) {
  SkipSpaces(text);
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, error] = std::from_chars(first, last, *value);
  if (error != std::errc() || end == first) return false;
  text->remove_prefix(static_cast<size_t>(end - first));
  return true;
}

// Splits off the next blank-separated word; empty at the end of the text.
std::string_view NextWord(std::string_view* text) {
  SkipSpaces(text);
  size_t end = 0;
  while (end < text->size() && !IsSpace((*text)[end])) ++end;
  const std::string_view word = text->substr(0, end);
  text->remove_prefix(end);
  return word;
}

// A whole word as an unsigned decimal number that fits in 64 bits.
bool WordToNumber(std::string_view word, uint64_t* value) {
  const char* first = word.data();
  const char* last = first + word.size();
  auto [end, error] = std::from_chars(first, last, *value);
  return error == std::errc() && end != first && end == last;
}

}  // namespace

std::string_view NextLine(std::string_view* text) {
  const size_t end = text->find('\n');
  const std::string_view line = text->substr(0, end);
  text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
  return line;
}

bool ParseCpuLine(std::string_view line, CpuLine* times) {
  if (line.substr(0, 3) != "cpu" || line.size() < 4) return false;
  line.remove_prefix(3);
  // "cpu " is the summary of all processors; "cpuN" is processor N.
  uint64_t number = 0;
  const char* first = line.data();
  auto [end, error] = std::from_chars(first, first + line.size(), number);
  if (error != std::errc() || end == first) return false;
  line.remove_prefix(static_cast<size_t>(end - first));
  if (line.empty() || !IsSpace(line.front())) return false;

  uint64_t* fields[] = {&times->user, &times->nice,    &times->system, &times->idle,
                        &times->iowait, &times->irq, &times->softirq};
  *times = CpuLine();
  times->number = number;
  int parsed = 0;
  for (uint64_t* field : fields) {
    if (!NextNumber(&line, field)) break;
    ++parsed;
  }
  // user, nice, system and idle are in every kernel's format.
  return parsed >= 4;
}

uint64_t TicksTo100ns(uint64_t ticks, uint64_t ticksPerSecond) {
  constexpr uint64_t kUnitsPerSecond = 10000000;
  if (ticksPerSecond == 0) return 0;
  // The remainder times 10^7 outgrows 64 bits once the rate passes about
  // 1.8 * 10^12 ticks a second.
  const unsigned __int128 remainder = ticks % ticksPerSecond;
  return (ticks / ticksPerSecond) * kUnitsPerSecond +
         static_cast<uint64_t>(remainder * kUnitsPerSecond / ticksPerSecond);
}

ProcessorTimes ToProcessorTimes(const CpuLine& line, uint64_t ticksPerSecond) {
  ProcessorTimes times;
  times.idle = TicksTo100ns(line.idle + line.iowait, ticksPerSecond);
  times.kernel = TicksTo100ns(line.system + line.irq + line.softirq, ticksPerSecond) + times.idle;
  times.user = TicksTo100ns(line.user + line.nice, ticksPerSecond);
  return times;
}

ProcessorRecords::ProcessorRecords(uint64_t ticksPerSecond,
                                   SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION* records,
                                   size_t capacity)
    : ticksPerSecond_(ticksPerSecond), records_(records), capacity_(capacity) {
  if (capacity > 0) std::memset(static_cast<void*>(records), 0, capacity * sizeof *records);
}

bool ProcessorRecords::Feed(std::string_view lines) {
  if (over_) return false;
  // An empty text is one empty line, as a reader of lines hands it on.
  do {
    const std::string_view line = NextLine(&lines);
    // The summary line "cpu " comes first, then one line per processor.
    if (line.substr(0, 3) != "cpu") {
      over_ = true;
      return false;
    }
    CpuLine cpu;
    if (!ParseCpuLine(line, &cpu) || cpu.number >= kProcessorLimit) continue;
    const size_t number = static_cast<size_t>(cpu.number);
    if (number < capacity_) {
      const ProcessorTimes times = ToProcessorTimes(cpu, ticksPerSecond_);
      records_[number].IdleTime.QuadPart = static_cast<LONGLONG>(times.idle);
      records_[number].KernelTime.QuadPart = static_cast<LONGLONG>(times.kernel);
      records_[number].UserTime.QuadPart = static_cast<LONGLONG>(times.user);
    }
    if (number >= count_) count_ = number + 1;
    if (number < 64) online_ |= uint64_t(1) << number;
  } while (!lines.empty());
  return true;
}

bool ParseMeminfo(std::string_view text, MemoryInfo* memory) {
  struct Field {
    std::string_view name;
    uint64_t value;
    bool seen;
  };
  Field fields[] = {{"MemTotal:", 0, false}, {"MemAvailable:", 0, false},
                    {"MemFree:", 0, false},  {"Buffers:", 0, false},
                    {"Cached:", 0, false},   {"SwapTotal:", 0, false},
                    {"SwapFree:", 0, false}};
  while (!text.empty()) {
    std::string_view line = NextLine(&text);
    for (Field& field : fields) {
      if (line.substr(0, field.name.size()) != field.name) continue;
      line.remove_prefix(field.name.size());
      uint64_t kibibytes = 0;
      if (NextNumber(&line, &kibibytes)) {
        field.value = kibibytes * 1024;
        field.seen = true;
      }
      break;
    }
  }
  const auto& [total, available, free, buffers, cached, swapTotal, swapFree] = fields;
  if (!total.seen) return false;
  memory->totalBytes = total.value;
  memory->availableBytes =
      available.seen ? available.value : free.value + buffers.value + cached.value;
  memory->swapTotalBytes = swapTotal.value;
  memory->swapFreeBytes = swapFree.value;
  return true;
}

std::string_view CommandName(std::string_view statText) {
  const size_t open = statText.find('(');
  const size_t close = statText.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::string_view();
  }
  return std::string_view(statText.data() + open + 1, close - open - 1);
}

namespace {

// The words of the fields after a process's name, one at a time: the
// parser the cycle runs for every process in every cycle, so one pass over
// the text, each field read only as far as it must be.
class StatFields {
 public:
  StatFields(const char* at, const char* end) : at_(at), end_(end) {}

  bool AtEnd() const { return at_ == end_; }

  // The next word as an unsigned decimal number that fits in 64 bits.
  bool Number(uint64_t* value) {
    SkipBlanks();
    const char* const first = at_;
    uint64_t number = 0;
    for (; at_ != end_ && IsDigit(*at_); ++at_) {
      const uint64_t digit = static_cast<uint64_t>(*at_ - '0');
      if (number > (UINT64_MAX - digit) / 10) return false;
      number = number * 10 + digit;
    }
    if (at_ == first || !AtBlankOrEnd()) return false;
    *value = number;
    return true;
  }

  // Passes over the next word; true when it is a decimal integer, a '-'
  // allowed to lead.
  bool Integer() {
    SkipBlanks();
    if (at_ != end_ && *at_ == '-') ++at_;
    const char* const digits = at_;
    while (at_ != end_ && IsDigit(*at_)) ++at_;
    return at_ != digits && AtBlankOrEnd();
  }

  // The next word, which may be empty at the end of the text.
  std::string_view Word() {
    SkipBlanks();
    const char* const first = at_;
    while (at_ != end_ && !IsSpace(*at_)) ++at_;
    return std::string_view(first, static_cast<size_t>(at_ - first));
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  void SkipBlanks() {
    while (at_ != end_ && IsSpace(*at_)) ++at_;
  }
  bool AtBlankOrEnd() const { return at_ == end_ || IsSpace(*at_); }

  const char* at_;
  const char* const end_;
};

}  // namespace

bool ParseProcessStat(std::string_view text, ProcessStat* stat) {
  // "pid (name) state ppid pgrp ...": the name runs from the first '(' to the
  // last ')', since the fields after it hold no parenthesis.
  if (text.empty()) return false;
  const char* const begin = text.data();
  const auto* open = static_cast<const char*>(std::memchr(begin, '(', text.size()));
  const auto* close = static_cast<const char*>(memrchr(begin, ')', text.size()));
  if (open == nullptr || close == nullptr || close < open) return false;
  std::string_view pid(begin, static_cast<size_t>(open - begin));
  uint64_t ignored = 0;
  if (pid.empty() || pid.back() != ' ') return false;
  pid.remove_suffix(1);
  if (!WordToNumber(pid, &ignored)) return false;

  const char* end = begin + text.size();
  if (close + 1 == end || close[1] != ' ') return false;
  if (end[-1] == '\n') --end;
  StatFields fields(close + 1, end);

  ProcessStat parsed;
  const std::string_view state = fields.Word();
  const bool letter = state.size() == 1 && ((state.front() >= 'A' && state.front() <= 'Z') ||
                                            (state.front() >= 'a' && state.front() <= 'z'));
  if (!letter) return false;
  parsed.state = state.front();
  // Fields 4 to 22, counting the pid as 1. Several of those not kept are
  // signed (tpgid is -1 without a terminal, nice runs from -20), and some are
  // unsigned longs: any decimal integer will do for them.
  uint64_t flags = 0;
  for (int field = 4; field <= 22; ++field) {
    uint64_t* kept = field == 9    ? &flags
                     : field == 14 ? &parsed.userTicks
                     : field == 15 ? &parsed.systemTicks
                     : field == 22 ? &parsed.startTicks
                                   : nullptr;
    if (kept ? !fields.Number(kept) : !fields.Integer()) return false;
  }
  // Fields 26 and 27 (startcode, endcode), where the kernel writes them
  // (2.6 on); a field that is not a number counts as absent. Nothing after
  // them is read.
  uint64_t startCode = 0, endCode = 0;
  int field = 23;
  for (; field <= 27 && !fields.AtEnd(); ++field) {
    uint64_t* kept = field == 26 ? &startCode : field == 27 ? &endCode : nullptr;
    if (kept == nullptr) {
      fields.Word();
    } else if (!fields.Number(kept)) {
      *kept = 0;
      fields.Word();  // the rest of a word that is not a number
    }
  }
  parsed.kernelThread = (flags & kKernelThreadFlag) != 0;
  const std::string_view command(open + 1, static_cast<size_t>(close - open - 1));
  parsed.programStamp =
      ProgramStamp(command, parsed.state, parsed.kernelThread, field > 27, startCode, endCode);
  *stat = parsed;
  return true;
}

size_t ShownName(std::string_view statText, char* name, size_t size) {
  ProcessStat stat;
  if (!ParseProcessStat(statText, &stat)) return 0;
  const std::string_view command = CommandName(statText);
  if (command.size() + 2 > size) return 0;
  name[0] = stat.kernelThread ? '[' : '(';
  std::memcpy(name + 1, command.data(), command.size());
  name[command.size() + 1] = stat.kernelThread ? ']' : ')';
  return command.size() + 2;
}

bool ParseMountLine(std::string_view line, MountLine* mount) {
  // id, parent id, major:minor, root, mount point: blank-separated, the
  // paths escaped so that they hold no blank.
  uint64_t id = 0;
  if (!WordToNumber(NextWord(&line), &id)) return false;
  uint64_t parent = 0;
  if (!WordToNumber(NextWord(&line), &parent)) return false;
  const std::string_view device = NextWord(&line);
  const std::string_view root = NextWord(&line);
  const std::string_view mountPoint = NextWord(&line);
  // The options follow: a line cut inside the mount point is no line.
  if (device.find(':') == std::string_view::npos || root.empty() || root.front() != '/' ||
      mountPoint.empty() || mountPoint.front() != '/' || line.empty()) {
    return false;
  }
  mount->id = id;
  mount->root = root;
  mount->mountPoint = mountPoint;
  return true;
}

bool PathUnderMountPoint(std::string_view path, std::string_view mountPoint) {
  auto octal = [mountPoint](size_t k) {
    return k < mountPoint.size() && mountPoint[k] >= '0' && mountPoint[k] <= '7';
  };
  size_t at = 0;  // in path
  char last = 0;
  for (size_t i = 0; i < mountPoint.size(); ++at) {
    last = mountPoint[i];
    if (last == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      last = static_cast<char>((mountPoint[i + 1] - '0') << 6 | (mountPoint[i + 2] - '0') << 3 |
                               (mountPoint[i + 3] - '0'));
      i += 4;
    } else {
      ++i;
    }
    if (at >= path.size() || path[at] != last) return false;
  }
  // "/" holds every path; any other mount point ends where a name does.
  return last == '/' || at == path.size() || path[at] == '/';
}

uint64_t ProgramStamp(std::string_view command, char state, bool kernelThread, bool codeKnown,
                      uint64_t startCode, uint64_t endCode) {
  // Without memory of its own a process runs no program: both code
  // addresses read 0.
  const bool noMemory = codeKnown && startCode == 0 && endCode == 0;
  if (kernelThread || state == 'Z' || state == 'X' || noMemory) return 0;
  // FNV-1a over the name, then the two addresses.
  uint64_t digest = 0xCBF29CE484222325ull;
  auto mix = [&digest](uint64_t byte) {
    digest ^= byte;
    digest *= 0x100000001B3ull;
  };
  for (char c : command) mix(static_cast<unsigned char>(c));
  for (uint64_t value : {startCode, endCode}) {
    for (int shift = 0; shift < 64; shift += 8) mix((value >> shift) & 0xFF);
  }
  return digest != 0 ? digest : 1;
}

bool ParseBootTime(std::string_view procStatText, uint64_t* secondsSinceEpoch) {
  constexpr std::string_view kName = "btime";
  std::string_view text = procStatText;
  while (!text.empty()) {
    std::string_view line = NextLine(&text);
    if (line.substr(0, kName.size()) == kName && line.size() > kName.size() &&
        IsSpace(line[kName.size()])) {
      line.remove_prefix(kName.size());
      uint64_t seconds = 0;
      if (!WordToNumber(NextWord(&line), &seconds)) return false;
      SkipSpaces(&line);
      if (!line.empty()) return false;
      *secondsSinceEpoch = seconds;
      return true;
    }
  }
  return false;
}

bool ParseBoottimeOffset(std::string_view text, int64_t* offset) {
  constexpr std::string_view kName = "boottime";
  while (!text.empty()) {
    std::string_view line = NextLine(&text);
    if (NextWord(&line) != kName) continue;
    int64_t parts[2] = {0, 0};
    for (int64_t& part : parts) {
      const std::string_view word = NextWord(&line);
      const char* first = word.data();
      auto [end, error] = std::from_chars(first, first + word.size(), part);
      if (word.empty() || error != std::errc() || end != first + word.size()) return false;
    }
    SkipSpaces(&line);
    if (!line.empty()) return false;
    *offset = parts[0] * 1000000000 + parts[1];
    return true;
  }
  return false;
}

bool ParseProcessStanding(std::string_view statusText, ProcessStanding* standing) {
  ProcessStanding parsed;
  bool seccomp = false, capabilities = false, numbers = false;
  while (!statusText.empty()) {
    std::string_view line = NextLine(&statusText);
    const std::string_view name = NextWord(&line);
    if (name == "NStgid:") {
      // One number for each pid namespace the process is in, as far up as
      // /proc's.
      size_t count = 0;
      for (std::string_view word = NextWord(&line); !word.empty(); word = NextWord(&line)) {
        uint64_t number = 0;
        if (!WordToNumber(word, &number)) return false;
        ++count;
      }
      if (count == 0) return false;
      parsed.procOfOwnNamespace = count == 1;
      numbers = true;
      continue;
    }
    const bool isSeccomp = name == "Seccomp:", isCapabilities = name == "CapEff:";
    if (!isSeccomp && !isCapabilities) continue;
    const std::string_view word = NextWord(&line);
    SkipSpaces(&line);
    uint64_t value = 0;
    const char* first = word.data();
    auto [end, error] = std::from_chars(first, first + word.size(), value, isSeccomp ? 10 : 16);
    if (word.empty() || error != std::errc() || end != first + word.size() || !line.empty()) {
      return false;
    }
    if (isSeccomp) {
      if (value > 0xFFFFFFFFu) return false;
      parsed.seccompMode = static_cast<uint32_t>(value);
      seccomp = true;
    } else {
      parsed.effectiveCapabilities = value;
      capabilities = true;
    }
  }
  if (!seccomp || !capabilities || !numbers) return false;
  *standing = parsed;
  return true;
}

bool TaskIteratorMayServe(const ProcessStanding& standing) {
  constexpr uint64_t kSystemAdministration = uint64_t{1} << 21;  // CAP_SYS_ADMIN
  constexpr uint64_t kPerformanceMonitoring = uint64_t{1} << 38;  // CAP_PERFMON
  constexpr uint64_t kBpf = uint64_t{1} << 39;                    // CAP_BPF
  const uint64_t held = standing.effectiveCapabilities;
  const bool administers = (held & kSystemAdministration) != 0;
  return standing.seccompMode == 0 && (administers || (held & kBpf) != 0) &&
         (administers || (held & kPerformanceMonitoring) != 0) && standing.procOfOwnNamespace;
}

bool IsInitialUserNamespace(std::string_view uidMapText) {
  std::string_view line = NextLine(&uidMapText);
  uint64_t inside = 0, outside = 0, count = 0;
  if (!NextNumber(&line, &inside) || !NextNumber(&line, &outside) || !NextNumber(&line, &count)) {
    return false;
  }
  SkipSpaces(&line);
  return line.empty() && uidMapText.empty() && inside == 0 && outside == 0 && count == 0xFFFFFFFFu;
}

void TicksOfTask(const TaskTimes& times, uint64_t nanosecondsPerTick, uint64_t* userTicks,
                 uint64_t* systemTicks) {
  const uint64_t run = times.runTime;
  const uint64_t tick = nanosecondsPerTick;
  const uint64_t lastUser = times.previousUserTime, lastSystem = times.previousSystemTime;
  // The kernel hands out its last split while the run time has not passed it.
  if (lastUser + lastSystem >= run) {
    *userTicks = lastUser / tick;
    *systemTicks = lastSystem / tick;
    return;
  }
  // Its split now: the run time in the proportion of the sampled system and
  // user time, neither side below the last split.
  uint64_t system = 0;
  if (times.systemTime == 0) {
    system = 0;
  } else if (times.userTime == 0) {
    system = run;
  } else {
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(times.systemTime) * run / (times.systemTime + times.userTime);
    system = scaled > run ? run : static_cast<uint64_t>(scaled);
  }
  if (system < lastSystem) system = lastSystem;
  if (run - system < lastUser) system = run - lastUser;
  // Any split between the last one's sides is one a reading of /proc may
  // give, now or later (as they grow): the sum of whole ticks is one lower
  // where the system part's remainder exceeds the run time's. Taking the
  // lowest keeps every reading here between the readings of /proc around it.
  const uint64_t remainder = run % tick;
  if (system % tick <= remainder && remainder != tick - 1) {
    const uint64_t candidate =
        lastSystem % tick > remainder ? lastSystem : lastSystem - lastSystem % tick + remainder + 1;
    if (candidate <= run - lastUser) system = candidate;
  }
  *systemTicks = system / tick;
  *userTicks = (run - system) / tick;
}

char StateLetter(uint32_t state, uint32_t exitState) {
  // The task states /proc/<pid>/stat reports, one letter each by the
  // highest state bit: running, sleeping, disk sleep, stopped, traced,
  // dead, zombie, parked; an idle kernel thread (uninterruptible without
  // load) is 'I'.
  constexpr uint32_t kReported = 0x7F;
  constexpr uint32_t kIdle = 0x0402;
  constexpr uint32_t kRealTimeLockWait = 0x1000;
  if ((state & kIdle) == kIdle && exitState == 0) return 'I';
  uint32_t bits = (state | exitState) & kReported;
  if ((state & kRealTimeLockWait) != 0 && exitState == 0) bits = 0x2;
  int index = 0;
  while (bits != 0) {
    ++index;
    bits >>= 1;
  }
  return "RSDTtXZPI"[index];
}

EnvironmentValue::EnvironmentValue(std::string_view name, char16_t* value, size_t capacity)
    : name_(name), out_(value), room_(value == nullptr ? 0 : capacity) {}

void EnvironmentValue::Convert(size_t bytes) {
  const size_t converted = Utf8ToUtf16(std::string_view(pending_, bytes), out_, room_);
  units_ += converted;
  if (converted <= room_) {
    out_ += converted;
    room_ -= converted;
  } else {
    room_ = 0;  // cut: nothing more is written
  }
  std::memmove(pending_, pending_ + bytes, held_ - bytes);
  held_ -= bytes;
}

bool EnvironmentValue::Feed(std::string_view piece) {
  if (whole_) return true;
  for (const char c : piece) {
    if (inValue_) {
      if (c == 0) {
        Convert(held_);
        whole_ = true;
        return true;
      }
      if (held_ == sizeof pending_) {
        // Up to the last byte that begins a sequence or stands alone, which
        // the conversion treats the same whatever follows; a sequence is
        // at most four bytes, so a later byte cannot belong to an earlier one.
        size_t split = held_ - 1;
        for (size_t k = held_; k-- > held_ - 4;) {
          if ((static_cast<unsigned char>(pending_[k]) & 0xC0) != 0x80) {
            split = k;
            break;
          }
        }
        Convert(split);
      }
      pending_[held_++] = c;
    } else if (skipping_) {
      if (c == 0) skipping_ = false;
    } else if (c == (matched_ < name_.size() ? name_[matched_] : '=')) {
      if (++matched_ == name_.size() + 1) inValue_ = true;
    } else {
      matched_ = 0;
      skipping_ = c != 0;
    }
  }
  return false;
}

bool EnvironmentValue::Finish(size_t* length) {
  if (!inValue_) return false;
  if (!whole_) {
    // The last entry may lack its NUL.
    Convert(held_);
    whole_ = true;
  }
  *length = units_;
  return true;
}

}  // namespace tavrel::platform::procfs
