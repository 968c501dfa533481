// The fork stepper: a breakpoint at the function's entry, then the trap flag
// for one instruction at a time, from the SIGTRAP handler of the thread that
// runs it. The functions and their extents come from the program's own
// symbol table.

#include "tests/unit/fork_stepper.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tavrel::testing {

#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__)

namespace {

constexpr greg_t kTrapFlag = 0x100;
constexpr uint8_t kInt3 = 0xCC;

struct Function {
  uintptr_t start;
  uintptr_t end;
  const char* name;  // mangled, in the mapped symbol table
};

// The program's functions, sorted by address; the symbol table stays mapped.
constexpr int kMaxFunctions = 1 << 16;
Function functions[kMaxFunctions];
int functionCount = 0;

// The functions in which children are forked.
constexpr int kMaxRanges = 4096;
Function ranges[kMaxRanges];
int rangeCount = 0;

// Children forked at one instruction: at most this many, however often a
// loop runs it.
constexpr int kForksPerInstruction = 3;
constexpr int kVisitSlots = 1 << 14;
uintptr_t visitedAt[kVisitSlots];
int visits[kVisitSlots];

struct Breakpoint {
  uintptr_t address = 0;
  uint8_t saved = 0;
  bool set = false;
};
Breakpoint entryPoint;
Breakpoint resumePoint;  // where the stepped thread comes back from a call run at full speed

int (*childChecks)() = nullptr;
uintptr_t outerReturn = 0;  // where the stepped function returns to
std::atomic<bool> stepping{false};
std::atomic<bool> done{false};
std::atomic<int> forked{0};
std::atomic<int> failed{0};

uintptr_t ProgramBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the program comes first
      },
      &bias);
  return bias;
}

bool LoadFunctions() {
  if (functionCount > 0) return true;
  const int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  struct stat status;
  if (fstat(file, &status) != 0) {
    close(file);
    return false;
  }
  void* mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file, 0);
  close(file);
  if (mapped == MAP_FAILED) return false;
  const auto* image = static_cast<const char*>(mapped);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image + header->e_shoff);
  const uintptr_t bias = ProgramBias();
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_SYMTAB) continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image + sections[i].sh_offset);
    const char* names = image + sections[sections[i].sh_link].sh_offset;
    const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 0; s < count && functionCount < kMaxFunctions; ++s) {
      const Elf64_Sym& symbol = symbols[s];
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 ||
          symbol.st_shndx == SHN_UNDEF) {
        continue;
      }
      functions[functionCount++] = {bias + symbol.st_value, bias + symbol.st_value + symbol.st_size,
                                    names + symbol.st_name};
    }
  }
  // Insertion by address, once per program: a few thousand functions.
  for (int i = 1; i < functionCount; ++i) {
    const Function moving = functions[i];
    int j = i;
    for (; j > 0 && functions[j - 1].start > moving.start; --j) functions[j] = functions[j - 1];
    functions[j] = moving;
  }
  return functionCount > 0;
}

const Function* FunctionAt(uintptr_t address) {
  int low = 0;
  int high = functionCount;
  while (low < high) {
    const int middle = (low + high) / 2;
    if (functions[middle].start <= address) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == 0) return nullptr;
  const Function* found = &functions[low - 1];
  return address < found->end ? found : nullptr;
}

bool InRanges(uintptr_t address) {
  for (int i = 0; i < rangeCount; ++i) {
    if (address >= ranges[i].start && address < ranges[i].end) return true;
  }
  return false;
}

void Plant(Breakpoint& point, uintptr_t address) {
  const uintptr_t page = address & ~static_cast<uintptr_t>(sysconf(_SC_PAGESIZE) - 1);
  mprotect(reinterpret_cast<void*>(page), 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE)),
           PROT_READ | PROT_WRITE | PROT_EXEC);
  point.address = address;
  point.saved = *reinterpret_cast<uint8_t*>(address);
  *reinterpret_cast<volatile uint8_t*>(address) = kInt3;
  point.set = true;
}

void Lift(Breakpoint& point) {
  *reinterpret_cast<volatile uint8_t*>(point.address) = point.saved;
  point.set = false;
}

// Whether a child is still to be forked at this instruction.
bool FirstVisits(uintptr_t address) {
  for (size_t slot = (address * 0x9E3779B97F4A7C15ull) >> 50;; slot = (slot + 1) % kVisitSlots) {
    if (visitedAt[slot] == 0) visitedAt[slot] = address;
    if (visitedAt[slot] == address) return visits[slot]++ < kForksPerInstruction;
  }
}

// The copy a fork at `address` makes: it runs the checks from here and
// exits; the stepped thread waits for it.
void ForkAt(uintptr_t address) {
  if (!FirstVisits(address)) return;
  const pid_t child = fork();
  if (child == 0) {
    stepping = false;
    alarm(10);
    _exit(childChecks());
  }
  if (child < 0) {
    ++failed;
    return;
  }
  ++forked;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  ++failed;
  const Function* function = FunctionAt(address);
  dprintf(2, "fork at %s+0x%lx: %s %d\n", function != nullptr ? function->name : "?",
          static_cast<unsigned long>(function != nullptr ? address - function->start : address),
          WIFEXITED(status) ? "checks failed:" : "ended by signal", WIFEXITED(status)
                                                                     ? WEXITSTATUS(status)
                                                                     : WTERMSIG(status));
}

void Finish(greg_t* registers) {
  registers[REG_EFL] &= ~kTrapFlag;
  stepping = false;
  done = true;
}

void OnTrap(int, siginfo_t* info, void* context) {
  greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto at = static_cast<uintptr_t>(registers[REG_RIP]);
  if (info->si_code == SI_KERNEL) {  // a breakpoint: the instruction pointer is past it
    const uintptr_t point = at - 1;
    if (entryPoint.set && point == entryPoint.address) {
      Lift(entryPoint);
      outerReturn = *reinterpret_cast<const uintptr_t*>(registers[REG_RSP]);
      stepping = true;
    } else if (resumePoint.set && point == resumePoint.address) {
      Lift(resumePoint);
      if (!stepping) return;
    } else {
      return;
    }
    registers[REG_RIP] = static_cast<greg_t>(point);
    if (point == outerReturn) {
      Finish(registers);
      return;
    }
    ForkAt(point);
    registers[REG_EFL] |= kTrapFlag;
    return;
  }
  if (!stepping) {
    registers[REG_EFL] &= ~kTrapFlag;
    return;
  }
  if (at == outerReturn) {
    Finish(registers);
    return;
  }
  if (InRanges(at)) {
    ForkAt(at);
    return;
  }
  // A call (or a jump) out of the functions stepped: it runs at full speed
  // up to the instruction it returns to.
  const auto back = *reinterpret_cast<const uintptr_t*>(registers[REG_RSP]);
  registers[REG_EFL] &= ~kTrapFlag;
  if (back == outerReturn) {
    Finish(registers);
    return;
  }
  Plant(resumePoint, back);
}

}  // namespace

bool ForkStepper::Supported() { return true; }

bool ForkStepper::Arm(const char* function, std::initializer_list<const char*> prefixes,
                      int (*checks)()) {
  if (!LoadFunctions()) return false;
  const Function* entry = nullptr;
  rangeCount = 0;
  for (int i = 0; i < functionCount; ++i) {
    if (std::strcmp(functions[i].name, function) == 0) entry = &functions[i];
    for (const char* prefix : prefixes) {
      if (std::strncmp(functions[i].name, prefix, std::strlen(prefix)) == 0 &&
          rangeCount < kMaxRanges) {
        ranges[rangeCount++] = functions[i];
        break;
      }
    }
  }
  if (entry == nullptr) return false;
  std::memset(visitedAt, 0, sizeof visitedAt);
  std::memset(visits, 0, sizeof visits);
  childChecks = checks;
  forked = 0;
  failed = 0;
  done = false;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnTrap;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTRAP, &action, nullptr);
  Plant(entryPoint, entry->start);
  return true;
}

int ForkStepper::Forked() { return forked; }
int ForkStepper::Failed() { return failed; }
bool ForkStepper::Done() { return done; }

#else

bool ForkStepper::Supported() { return false; }
bool ForkStepper::Arm(const char*, std::initializer_list<const char*>, int (*)()) { return false; }
int ForkStepper::Forked() { return 0; }
int ForkStepper::Failed() { return 0; }
bool ForkStepper::Done() { return false; }

#endif

}  // namespace tavrel::testing
