// Parsers of the Linux /proc texts the Linux backend reads. They take text
// and return values, touching no file, so that tests can feed them literal
// contents of /proc, including the awkward ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "win32/process_image.h"
#include "win32/win32.h"

namespace tavrel::platform::procfs {

// Splits the next line off *text: what comes before the next line feed, or
// the rest of the text when there is none; the line feed goes with it.
std::string_view NextLine(std::string_view* text);

// The times of one processor line of /proc/stat, in clock ticks, and the
// processor's number (N of "cpuN").
struct CpuLine {
  uint64_t number = 0;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
};

// True for the line of one processor ("cpu7 ..."); false for the summary line
// ("cpu ..."), every other line and malformed text. Fields the kernel did not
// report (old kernels have fewer) read as 0.
bool ParseCpuLine(std::string_view line, CpuLine* times);

// One processor's times in the units and sense of the Windows processor
// record: 100-ns units; idle = idle + iowait; kernel = system + irq + softirq
// + idle, since Windows counts idle time as kernel time; user = user + nice.
struct ProcessorTimes {
  uint64_t idle = 0, kernel = 0, user = 0;
};
ProcessorTimes ToProcessorTimes(const CpuLine& line, uint64_t ticksPerSecond);

// Clock ticks to 100-ns units, without overflow for any tick rate.
uint64_t TicksTo100ns(uint64_t ticks, uint64_t ticksPerSecond);

// The kernel's ceiling on processors: a processor's number is below the
// kernel's NR_CPUS, and 8192 is the largest that mainline's configurations
// allow (x86-64's MAXSMP). A line of a higher number is no processor: taken
// as one, a single malformed line could size the processor query's buffer
// and baseline for millions of records.
constexpr uint64_t kProcessorLimit = 8192;

// The processor query's records, as the Linux layer answers it, from the
// processor lines of /proc/stat. A processor keeps its record, at its
// number, as on Windows: an offline processor has no line and leaves its
// record all zeros, and the records after it stay where they were.
class ProcessorRecords {
 public:
  // Zero-fills the `capacity` records (records may be null when capacity is
  // 0). ticksPerSecond: the rate of the file's clock ticks.
  ProcessorRecords(uint64_t ticksPerSecond, SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION* records,
                   size_t capacity);
  ProcessorRecords(const ProcessorRecords&) = delete;
  ProcessorRecords& operator=(const ProcessorRecords&) = delete;

  // Takes the next whole lines of the text: all of it, or a line at a time
  // (an empty text is one empty line). False once past the processor lines,
  // which lead the file: the rest is not needed. A processor's times go to its record where there is room.
  bool Feed(std::string_view lines);

  // The records the processors take: one more than the highest number.
  size_t count() const { return count_; }
  // Every processor's record had room.
  bool fits() const { return count_ <= capacity_; }
  // Bit N for processor N, below 64, that has a line: the online ones.
  uint64_t online() const { return online_; }

 private:
  uint64_t ticksPerSecond_;
  SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION* records_;
  size_t capacity_;
  size_t count_ = 0;
  uint64_t online_ = 0;
  bool over_ = false;
};

// Physical memory from the text of /proc/meminfo, in bytes. Available memory
// is MemAvailable; kernels before 3.14 lack it, and then it is MemFree +
// Buffers + Cached. False when MemTotal is missing.
struct MemoryInfo {
  uint64_t totalBytes = 0, availableBytes = 0, swapTotalBytes = 0, swapFreeBytes = 0;
};
bool ParseMeminfo(std::string_view text, MemoryInfo* memory);

// One variable's value from the text of /proc/<pid>/environ, whose entries
// "NAME=value" each end in a NUL (the last may lack it), fed in pieces as the
// text is read, in a fixed buffer without allocating. Names match byte for
// byte, the first entry of the name counts. The value is written in UTF-16
// as Utf8ToUtf16 converts it: the leading units that fit into `capacity`
// (value may be null when capacity is 0), no terminator; the length counts
// the whole value.
class EnvironmentValue {
 public:
  // name: UTF-8, without the '='.
  EnvironmentValue(std::string_view name, char16_t* value, size_t capacity);
  EnvironmentValue(const EnvironmentValue&) = delete;
  EnvironmentValue& operator=(const EnvironmentValue&) = delete;

  // Takes the next piece of the text; true once the value is whole, when the
  // rest of the text is not needed.
  bool Feed(std::string_view piece);
  // At the end of the text: true when it held the variable, *length then the
  // value's length in UTF-16 units.
  bool Finish(size_t* length);

 private:
  void Convert(size_t bytes);

  std::string_view name_;
  char16_t* out_;
  size_t room_;
  // The value's bytes not yet converted: a window, converted whole
  // sequences at a time.
  char pending_[1024];
  size_t held_ = 0;
  size_t matched_ = 0;     // bytes of "NAME=" matched at the entry's start
  bool inValue_ = false;
  bool skipping_ = false;  // the rest of an entry that does not match
  bool whole_ = false;     // the value's NUL was seen
  size_t units_ = 0;       // UTF-16 units of the value so far
};

// PF_KTHREAD of a task's flags (field 9 of /proc/PID/stat, and the task
// iterator's record): the task is a thread of the kernel's own.
constexpr uint32_t kKernelThreadFlag = 0x00200000;

// One process as the layer reads it in a cycle, from the text of
// /proc/<pid>/stat or from the kernel's task iterator; its times in clock
// ticks, as /proc/<pid>/stat counts them: user and kernel time so far, and
// the start time counted from boot.
struct ProcessStat {
  char state = 0;  // 'R', 'S', 'D', 'Z', ...
  uint64_t userTicks = 0, systemTicks = 0, startTicks = 0;
  // Changes when the process starts another program (exec): ProgramStamp.
  uint64_t programStamp = 0;
  // A thread of the kernel's own (kKernelThreadFlag, which only the kernel
  // sets). Not told by the parent: a helper program the kernel starts has
  // kthreadd's id as its parent too.
  bool kernelThread = false;
  // The file the process runs, where the source reads it (the task iterator
  // does, as the kernel names it; the stat text has none). Not in the stamp.
  ImageFile imageFile;
};

// A digest that changes when a process starts another program (exec): of
// its command name and of where its program's code begins and ends, which
// another program has elsewhere (or at a random place, on a system that
// places code at random). The same program started again may keep the
// digest; its path is the same. The addresses read 1 to a reader the kernel
// does not let trace the process; its name alone serves then, as it does
// where the addresses are not known (codeKnown false: a kernel too old to
// give them). Made of what /proc/<pid>/stat and the task iterator both
// read, so that it is the same from either. 0 for a kernel thread and for a
// process whose memory is gone (a zombie): nothing to compare.
uint64_t ProgramStamp(std::string_view command, char state, bool kernelThread, bool codeKnown,
                      uint64_t startCode, uint64_t endCode);

// The text is "pid (name) state ppid ...". The name is the process's own
// choice and may hold blanks, parentheses and line breaks, so the fields are
// read after the last ')'. False, leaving *stat as it was, for malformed text:
// no name, a state that is not one letter, fewer than the 22 fields of every
// kernel's format, or a field that is not a number where one belongs.
bool ParseProcessStat(std::string_view text, ProcessStat* stat);

// The process's command name from the text of its stat: what lies between
// the first '(' and the last ')', up to 15 bytes of the process's own choice;
// empty for text without both.
std::string_view CommandName(std::string_view statText);

// The name a process is shown by where its path is not: a kernel thread's
// command name in square brackets ("[kworker/0:1]", as ps shows kernel
// threads), any other process's in parentheses ("(sshd)"), so that neither
// can pass for a path (which begins with '/') and a process that names
// itself after a kernel thread cannot pass for one either; an empty name
// (a process may set one) is "()". Written into `name`, not terminated:
// its length, or 0 for malformed stat text or a name that does not fit into
// `size` bytes.
size_t ShownName(std::string_view statText, char* name, size_t size);

// One line of /proc/<pid>/mountinfo, "36 35 98:0 /mnt1 /mnt2 rw - ext3 ...":
// the mount's id, the path within its file system of the directory mounted
// (its root; "/" for the whole file system) and the mount point, both as
// the kernel writes them (a blank, tab, line feed or backslash as \ooo).
struct MountLine {
  uint64_t id = 0;
  std::string_view root, mountPoint;
};
// False, leaving *mount as it was, for a line without those fields.
bool ParseMountLine(std::string_view line, MountLine* mount);

// Whether `path` is `mountPoint` (written as in mountinfo) or lies below it.
bool PathUnderMountPoint(std::string_view path, std::string_view mountPoint);

// The boot time, in seconds since 1970, from the "btime" line of a whole
// /proc/stat text. False, leaving *secondsSinceEpoch as it was, without a
// well-formed one.
bool ParseBootTime(std::string_view procStatText, uint64_t* secondsSinceEpoch);

// The boot time offset of a time namespace from the text of
// /proc/<pid>/timens_offsets ("boottime <seconds> <nanoseconds>", either
// signed), in nanoseconds. False, leaving *offset as it was, without a
// well-formed line.
bool ParseBoottimeOffset(std::string_view text, int64_t* offset);

// What /proc/<pid>/status tells of what the kernel lets the process do and
// where it stands: its seccomp mode (the "Seccomp:" line: 0 none, 1 strict,
// 2 a filter), its effective capabilities (the "CapEff:" line, in
// hexadecimal, bit N for capability N) and whether the /proc read is that of
// its own pid namespace (the "NStgid:" line holds its number in each
// namespace from /proc's down to its own: one number where they are the
// same). False, leaving *standing as it was, without all three lines well
// formed (a kernel without the "NStgid:" line gives no standing).
struct ProcessStanding {
  uint32_t seccompMode = 0;
  uint64_t effectiveCapabilities = 0;
  bool procOfOwnNamespace = false;
};
bool ParseProcessStanding(std::string_view statusText, ProcessStanding* standing);

// Whether the task iterator may serve a process of this standing: it is
// asked for only under no seccomp filter, since a filter may kill the
// process for the bpf system call alone (a service manager's default for
// the calls it does not list), and only holding what the kernel asks for a
// tracing program, CAP_BPF and CAP_PERFMON, or CAP_SYS_ADMIN in place of
// either; and it serves only where /proc numbers the processes as it does,
// in the process's own pid namespace.
bool TaskIteratorMayServe(const ProcessStanding& standing);

// Whether the text of /proc/<pid>/uid_map is that of the initial user
// namespace, which maps every user id to itself ("0 0 4294967295", one
// line). The capabilities of a process in another one are that namespace's
// and do not let it load BPF programs.
bool IsInitialUserNamespace(std::string_view uidMapText);

// A process's user and system time in clock ticks as /proc/<pid>/stat
// gives them, from the kernel's nanoseconds (the task iterator's record).
// The user and system time are split at the point the kernel's last split
// of the process's time allows (`previous*`, as it hands out each reading
// of /proc/<pid>/stat), there where the two in whole ticks sum the lowest:
// never above what a later reading of /proc gives, never below an earlier
// one.
struct TaskTimes {
  uint64_t userTime, systemTime, runTime, previousUserTime, previousSystemTime;
};
void TicksOfTask(const TaskTimes& times, uint64_t nanosecondsPerTick, uint64_t* userTicks,
                 uint64_t* systemTicks);
// The state letter of /proc/<pid>/stat from the kernel's run and exit states.
char StateLetter(uint32_t state, uint32_t exitState);

}  // namespace tavrel::platform::procfs
