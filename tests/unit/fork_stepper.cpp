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
constexpr int kForksPerInstruction = 2;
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
uintptr_t previous = 0;     // the instruction stepped last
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

// Whether the instruction at `code` may write memory. A child sees only
// memory, so one fork after each such instruction sees every state there
// is. What is not known here counts as a write.
bool MayWrite(const uint8_t* code) {
  bool repeatOrMovq = false;  // F3: the loading form of some SSE moves
  for (;; ++code) {
    const uint8_t prefix = *code;
    if (prefix == 0xF0) return true;  // lock
    if (prefix == 0xF3) repeatOrMovq = true;
    if (prefix == 0x66 || prefix == 0xF2 || prefix == 0xF3 || prefix == 0x2E || prefix == 0x3E ||
        prefix == 0x26 || prefix == 0x36 || prefix == 0x64 || prefix == 0x65 ||
        (prefix & 0xF0) == 0x40) {
      continue;
    }
    break;
  }
  const uint8_t op = code[0];
  const bool memory = (code[1] >> 6) != 3;  // the ModR/M byte, where there is one
  const int reg = (code[1] >> 3) & 7;
  if (op < 0x40 && op != 0x0F) {
    switch (op & 7) {
      case 0:
      case 1:
        return memory && (op & 0xF8) != 0x38;  // to r/m; cmp writes nothing
      case 2:
      case 3:
      case 4:
      case 5:
        return false;  // to a register
      default:
        return true;
    }
  }
  if (op >= 0x58 && op <= 0x5F) return false;  // pop
  if (op >= 0x70 && op <= 0x7F) return false;  // jcc
  if (op >= 0x90 && op <= 0x99) return false;  // xchg with rax, nop, cwde, cdq
  if (op >= 0xB0 && op <= 0xBF) return false;  // mov r, imm
  switch (op) {
    case 0x63: case 0x69: case 0x6B: case 0x84: case 0x85: case 0x8A: case 0x8B: case 0x8D:
    case 0xA8: case 0xA9: case 0xC2: case 0xC3: case 0xC9: case 0xE9: case 0xEB:
      return false;
    case 0x80: case 0x81: case 0x83:
      return memory && reg != 7;  // cmp writes nothing
    case 0x86: case 0x87: case 0x88: case 0x89: case 0x8F: case 0xC0: case 0xC1: case 0xC6:
    case 0xC7: case 0xD0: case 0xD1: case 0xD2: case 0xD3:
      return memory;
    case 0xF6: case 0xF7:
      return memory && (reg == 2 || reg == 3);  // not, neg
    case 0xFE: case 0xFF:
      return (memory && reg <= 1) || reg == 2 || reg == 3 || reg == 6;  // inc, dec, call, push
    case 0x0F:
      break;
    default:
      return true;
  }
  const uint8_t op2 = code[1];
  const bool memory2 = (code[2] >> 6) != 3;
  if (op2 >= 0x40 && op2 <= 0x4F) return false;  // cmov
  if (op2 >= 0x80 && op2 <= 0x8F) return false;  // jcc
  if (op2 >= 0x90 && op2 <= 0x9F) return memory2;  // setcc
  switch (op2) {
    case 0x10: case 0x12: case 0x16: case 0x1E: case 0x1F: case 0x28: case 0x2E: case 0x2F:
    case 0x6E: case 0x6F: case 0xA3: case 0xAF: case 0xB6: case 0xB7: case 0xBE: case 0xBF:
    case 0xEF: case 0x57: case 0xD4: case 0xFB: case 0xFE: case 0xEB: case 0xDB: case 0x74:
    case 0x75: case 0x76: case 0xD7: case 0x60: case 0x61: case 0x62: case 0x6C: case 0x70:
      return false;  // loads, compares and arithmetic into a register
    case 0x11: case 0x13: case 0x17: case 0x29: case 0x2B: case 0x7F: case 0xD6: case 0xE7:
    case 0xAB: case 0xB3: case 0xBB:
      return memory2;
    case 0x7E:
      return memory2 && !repeatOrMovq;
    default:
      return true;
  }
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
    // At the entry, and after a call that ran at full speed.
    ForkAt(point);
    previous = point;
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
    if (MayWrite(reinterpret_cast<const uint8_t*>(previous))) ForkAt(at);
    previous = at;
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
