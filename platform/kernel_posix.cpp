// Kernel objects for builds on POSIX systems: handles, auto- and manual-reset
// events, threads started through _beginthreadex, waits with time-outs,
// and recursive critical sections.
//
// One mutex and one condition variable serve every object, much as one
// server process serves every object in Wine: the module has a handful of
// objects and one sampling thread, so contention is not a concern, and a
// single lock makes the accounting and the virtual clock of the tests exact.
// What the tests watch is reported through the probes of
// kernel_probes_posix.h, and timed waits ask them for their deadlines.
//
// Nothing here is constructed at load time: the globals are constant-
// initialised, because the module promises hosts that loading it runs no code.
//
// A copy of the process made by fork (docs/forking.md) is taken over here,
// once, before the first use of a lock or an object there: its generation,
// the fork handlers, the emulation's lock and condition made anew, and the
// objects taken over when no thread of the parent was changing them (the
// threads marked ended, the waits of the parent's threads forgotten);
// otherwise they stay the parent's, neither written nor freed, and every
// call on one of them fails as on a closed handle. Each critical section is
// made anew at its first use in the copy.

#include "platform/kernel_posix.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "base/assert.h"
#include "base/intrusive_list.h"
#include "platform/calls_posix.h"
#include "platform/kernel_probes_posix.h"
#include "platform/slot_pool.h"
#include "win32/win32_contract.h"

namespace tavrel::platform {
namespace {

constexpr uint32_t kLiveMagic = 0x54764b4fu;  // marks a handle that is open

struct KernelObject {
  // Written with the kernel lock held; read without it by the lookups of
  // backend objects.
  std::atomic<uint32_t> magic{kLiveMagic};
  ObjectKind kind;
  int references = 1;  // the handle's; a running thread holds one more

  // Events.
  bool signalled = false;
  bool manualReset = false;

  // Threads.
  unsigned (*startAddress)(void*) = nullptr;
  void* argument = nullptr;
  unsigned threadId = 0;
  bool finished = false;  // the start routine has returned
  // The thread has been joined: it has left every instruction of the module,
  // so the host may unload the module. Waits on a thread report it ended only
  // then.
  pthread_t posixThread{};
  bool joining = false;
  bool joined = false;

  // Backend objects, and the rights a process's handle holds.
  void* backendObject = nullptr;
  void (*backendClose)(void*) = nullptr;
  ACCESS_MASK access = 0;

  // Threads in a wait on the object, and how many of them with a time-out;
  // each holds one of its references.
  int waiters = 0;
  int timedWaiters = 0;
  // Every object with a handle, or a thread still running, is in one list:
  // the list of the generation named here. An object of another generation
  // is the parent's, which a forked child could not take over.
  KernelObject* previousLive = nullptr;
  KernelObject* nextLive = nullptr;
  uint32_t generation = 0;

  explicit KernelObject(ObjectKind objectKind) : kind(objectKind) {}
};

pthread_mutex_t kernelMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t kernelChanged = PTHREAD_COND_INITIALIZER;

// Guarded by kernelMutex.
#ifndef __linux__
unsigned nextThreadId = 1;
#endif

IntrusiveList<KernelObject, &KernelObject::previousLive, &KernelObject::nextLive>
    liveList;  // guarded by kernelMutex
// The generation whose list liveList is: written only by the take-over,
// before any other thread of the process uses an object.
std::atomic<uint32_t> listGeneration{0};

// Process handles are opened and closed for every process in every cycle.
// They have no waiters and no threads, and a forked child has no use for the
// parent's: they are in no list, take no lock, and their objects come from
// a few slots (one is enough for a cycle, another for a path lookup inside
// it).
SlotPool<KernelObject, 4> processObjects;

// Set while a thread holds kernelMutex, outside its waits, and while the
// objects are taken over: a child forked meanwhile finds them perhaps half
// changed.
std::atomic<bool> kernelBusy{false};

// In the high half the generation of this process's memory; in the low half
// the forks begun by its threads and not yet returned, counted by the fork
// handlers. While none is under way the generation is this process's own,
// and reading it costs one load. During one, the memory may be a child's
// that has not been taken over yet: the host's child handlers, and what they
// call, may run before the module's. The process id tells, because the
// parent was alive when the child was made. The state is made with one fork
// under way, so that the first use in any process takes it over.
std::atomic<uint64_t> forkState{1};
constexpr uint64_t kOneGeneration = uint64_t(1) << 32;
constexpr uint32_t GenerationOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
constexpr uint32_t ForksOf(uint64_t state) { return static_cast<uint32_t>(state); }
// The process the generation was given to, with kRenewing while one of its
// threads takes the process over; read only while forks are under way.
std::atomic<uint32_t> generationOwner{0};
constexpr uint32_t kRenewing = uint32_t(1) << 31;  // above every process id
pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

// Caller holds kernelMutex, or reads only what never changes while the
// handle is open. An object of the parent of a forked child, which the
// child could not take over.
bool IsParents(const KernelObject* object) {
  return object->generation != listGeneration.load(std::memory_order_relaxed);
}

// The object of an open handle, the parent's among them, or null.
KernelObject* LookupAny(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* object = static_cast<KernelObject*>(handle);
  return object->magic.load(std::memory_order_acquire) == kLiveMagic ? object : nullptr;
}

// The object of an open handle of this process, or null: every call on one
// of the parent's fails as on a closed handle. Callers that change the
// object hold kernelMutex.
KernelObject* Lookup(HANDLE handle) {
  KernelObject* object = LookupAny(handle);
  return object != nullptr && !IsParents(object) ? object : nullptr;
}

// Caller holds kernelMutex.
void Link(KernelObject* object) {
  if (liveList.Contains(object)) return;
  object->generation = listGeneration.load(std::memory_order_relaxed);
  liveList.PushFront(object);
}

// Caller holds kernelMutex; the object is this process's.
void Unlink(KernelObject* object) {
  if (liveList.Contains(object)) liveList.Remove(object);
}

// Caller holds kernelMutex; the object is this process's. True when the
// object is gone.
bool Release(KernelObject* object) {
  if (--object->references > 0) return false;
  Unlink(object);
  object->magic.store(0, std::memory_order_release);
  delete object;
  return true;
}

HANDLE NewHandle(ObjectKind kind, KernelObject* object) {
  NoteHandleOpened(kind);
  Link(object);
  return object;
}

void InitRecursiveMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// Caller holds kernelMutex and no thread of the parent was changing the
// objects at the fork: each becomes this process's. The waits of the
// parent's threads, which do not exist here, are forgotten, and the threads
// have ended.
void TakeOverObjects() {
  for (KernelObject* object = liveList.front(); object != nullptr;) {
    KernelObject* next = object->nextLive;
    object->generation = listGeneration.load(std::memory_order_relaxed);
    for (; object->timedWaiters > 0; --object->timedWaiters) DeadlineDone();
    object->references -= object->waiters;
    for (; object->waiters > 0; --object->waiters) NoteWaitEnded(object->kind);
    if (object->kind == ObjectKind::Thread) {
      // The thread runs only in the parent: here it has ended, and there is
      // nothing to join.
      if (!object->finished) {
        object->finished = true;
        NoteThreadEnded();
        --object->references;
      }
      object->joining = true;
      object->joined = true;
    }
    // Nothing holds one whose handle was closed while its thread ran.
    if (object->references == 0) {
      object->references = 1;
      Release(object);
    }
    object = next;
  }
}

void RegisterForkHandlers();

// Makes the process's memory its own: a generation no ancestor had, taken
// before anything of this one is made, so that a copy forked meanwhile takes
// one past it; the fork handlers; the lock and the condition made anew
// rather than unlocked (the thread that held one has another id here, or
// none, and the waits of the parent's threads must not be signalled); and
// the objects. Runs in one thread, the others of the process waiting. The
// forks the copy counted are the parent's.
void TakeOverProcess() {
  const uint64_t state = forkState.fetch_add(kOneGeneration, std::memory_order_acq_rel) +
                         kOneGeneration;
  pthread_once(&forkHandlersOnce, RegisterForkHandlers);
  pthread_mutex_init(&kernelMutex, nullptr);
  pthread_cond_init(&kernelChanged, nullptr);
  const bool whole = !kernelBusy.exchange(true, std::memory_order_acq_rel);
  listGeneration.store(GenerationOf(state), std::memory_order_relaxed);
  if (whole) {
    TakeOverObjects();
  } else {
    liveList.Forget();  // every object stays the parent's
  }
  kernelBusy.store(false, std::memory_order_release);
  forkState.store(state - ForksOf(state), std::memory_order_release);
}

// The generation, once the process is taken over, while forks are under
// way.
uint32_t GenerationDuringForks() {
  const uint32_t self = static_cast<uint32_t>(getpid());
  for (;;) {
    uint32_t owner = generationOwner.load(std::memory_order_acquire);
    if (owner == self) return GenerationOf(forkState.load(std::memory_order_acquire));
    if (owner == (self | kRenewing)) {
      sched_yield();
      continue;
    }
    if (generationOwner.compare_exchange_weak(owner, self | kRenewing,
                                              std::memory_order_acq_rel)) {
      TakeOverProcess();
      generationOwner.store(self, std::memory_order_release);
      return GenerationOf(forkState.load(std::memory_order_relaxed));
    }
  }
}

// No lock is taken: the handlers only count the forks under way. A process
// forks only once it is its own, and the child's handler takes the child
// over at once, for the fork handlers of the host that run after it; those
// that ran before it, and whatever they called, took it over already.
void RegisterForkHandlers() {
  pthread_atfork(
      [] {
        ForkGeneration();
        forkState.fetch_add(1, std::memory_order_acq_rel);
      },
      [] { forkState.fetch_sub(1, std::memory_order_acq_rel); }, [] { ForkGeneration(); });
}

// Caller holds kernelMutex: around a wait on kernelChanged, or a join, the
// lock is let go with the objects whole. The mark is set before any change
// that follows it (an acquiring exchange) and cleared after every change
// before it (a releasing store), as a fork sees them too.
void MarkKernelBusy(bool busy) {
  if (busy) {
    kernelBusy.exchange(true, std::memory_order_acq_rel);
  } else {
    kernelBusy.store(false, std::memory_order_release);
  }
}

// The section's mutex, made this process's own.
pthread_mutex_t* OwnMutex(CRITICAL_SECTION* section) {
  MakeOwn(section->owner, [section](bool) { InitRecursiveMutex(&section->mutex); });
  return &section->mutex;
}

bool IsSignalled(const KernelObject& object) {
  return object.kind == ObjectKind::Thread ? object.joined : object.signalled;
}

// Caller holds kernelMutex. A thread that has finished its start routine
// still runs a few instructions of this module on its way out; one waiter
// joins it, outside the lock, so that it is truly gone when a wait returns.
void JoinIfFinished(KernelObject* thread) {
  if (thread->kind != ObjectKind::Thread || !thread->finished || thread->joining) return;
  thread->joining = true;
  MarkKernelBusy(false);
  pthread_mutex_unlock(&kernelMutex);
  pthread_join(thread->posixThread, nullptr);
  pthread_mutex_lock(&kernelMutex);
  MarkKernelBusy(true);
  thread->joined = true;
  AnnounceChange();
}

void* ThreadTrampoline(void* parameter) {
  auto* thread = static_cast<KernelObject*>(parameter);
  {
    KernelLock lock;
#ifdef __linux__
    // The id the kernel knows the thread by, so that /proc/self/task/<id>
    // finds it.
    thread->threadId = static_cast<unsigned>(gettid());
#else
    thread->threadId = nextThreadId++;
#endif
    AnnounceChange();
  }
  thread->startAddress(thread->argument);
  KernelLock lock;
  thread->finished = true;
  NoteThreadEnded();
  Release(thread);
  AnnounceChange();
  return nullptr;
}

}  // namespace

void YieldToTakeOver() { sched_yield(); }

uint32_t ForkGeneration() {
  const uint64_t state = forkState.load(std::memory_order_acquire);
  return ForksOf(state) == 0 ? GenerationOf(state) : GenerationDuringForks();
}

void LockKernel() {
  ForkGeneration();
  pthread_mutex_lock(&kernelMutex);
  MarkKernelBusy(true);
}

void UnlockKernel() {
  MarkKernelBusy(false);
  pthread_mutex_unlock(&kernelMutex);
}

void AnnounceChange() { pthread_cond_broadcast(&kernelChanged); }

bool AwaitChange(const timespec* deadline) {
  MarkKernelBusy(false);
  bool changed = true;
  if (deadline == nullptr) {
    pthread_cond_wait(&kernelChanged, &kernelMutex);
  } else {
    changed = pthread_cond_clockwait(&kernelChanged, &kernelMutex, CLOCK_MONOTONIC, deadline) !=
              ETIMEDOUT;
  }
  MarkKernelBusy(true);
  return changed;
}

timespec ClockAfter(clockid_t clock, DWORD milliseconds) {
  timespec deadline;
  clock_gettime(clock, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

HANDLE CreateBackendHandle(ObjectKind kind, void* object, void (*close)(void*),
                           ACCESS_MASK access) {
  const bool process = kind == ObjectKind::Process;
  auto* handle = process ? processObjects.Make(kind) : new (std::nothrow) KernelObject(kind);
  if (handle == nullptr) return nullptr;
  handle->backendObject = object;
  handle->backendClose = close;
  handle->access = access;
  if (process) {
    // Made this process's first, as the lock would make it.
    handle->generation = ForkGeneration();
    NoteHandleOpened(kind);
    return handle;
  }
  KernelLock lock;
  return NewHandle(kind, handle);
}

// A backend object's kind, object and rights are set before its handle is
// handed out and never change while it is open, so the two lookups below
// take no lock: they are made for every process in every cycle. Closing a
// handle while another thread still uses it is the caller's fault, on
// Windows too; the lock would not make the backend's object outlive it.
void* BackendObject(HANDLE handle, ObjectKind kind) {
  const KernelObject* object = Lookup(handle);
  return object != nullptr && object->kind == kind ? object->backendObject : nullptr;
}

bool HandleHolds(HANDLE handle, ACCESS_MASK rights) {
  const KernelObject* object = Lookup(handle);
  return object == nullptr || object->kind != ObjectKind::Process ||
         GrantsAll(object->access, rights);
}

}  // namespace tavrel::platform

using namespace tavrel::platform;

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  InitRecursiveMutex(&section->mutex);
  section->owner.store(ForkGeneration(), std::memory_order_release);
  NoteCriticalSection(+1);
}

// A section is deleted by no thread that holds it, and left only by the
// thread that entered it: the mutex says otherwise (EBUSY, EPERM), where
// Windows would go on with a lock no one can take again.
void DeleteCriticalSection(CRITICAL_SECTION* section) {
  const int destroyed = pthread_mutex_destroy(OwnMutex(section));
  TAVREL_ASSERT(destroyed == 0);
  NoteCriticalSection(-1);
}

void EnterCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_lock(OwnMutex(section)); }

void LeaveCriticalSection(CRITICAL_SECTION* section) {
  const int left = pthread_mutex_unlock(&section->mutex);
  TAVREL_ASSERT(left == 0);
}

BOOL CloseHandle(HANDLE handle) {
  void* backendObject = nullptr;
  void (*backendClose)(void*) = nullptr;
  KernelObject* process = Lookup(handle);
  if (process != nullptr && process->kind == ObjectKind::Process) {
    // Closed once: of two threads closing the handle, one fails.
    uint32_t live = kLiveMagic;
    if (!process->magic.compare_exchange_strong(live, 0, std::memory_order_acq_rel)) return FALSE;
    NoteHandleClosed(ObjectKind::Process);
    backendObject = process->backendObject;
    backendClose = process->backendClose;
    processObjects.Unmake(process);
    if (backendClose != nullptr) backendClose(backendObject);
    return TRUE;
  }
  {
    KernelLock lock;
    KernelObject* object = LookupAny(handle);
    if (object == nullptr) return FALSE;
    NoteHandleClosed(object->kind);
    // The parent's object is let go of, neither written nor freed.
    if (IsParents(object)) return TRUE;
    // A thread nobody joins cleans up after itself when it ends.
    if (object->kind == ObjectKind::Thread && !object->joining) {
      object->joining = true;
      pthread_detach(object->posixThread);
    }
    backendObject = object->backendObject;
    backendClose = object->backendClose;
    Release(object);
  }
  // Outside the kernel lock: a backend's close may take time (a descriptor).
  if (backendClose != nullptr) backendClose(backendObject);
  return TRUE;
}

HANDLE tavrel::platform::AnswerCreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset,
                                            BOOL initialState, LPCWSTR name) {
  // Named events are shared between processes on Windows; nothing here needs
  // them, so they are refused rather than silently made private.
  if (name != nullptr) return nullptr;
  auto* event = new (std::nothrow) KernelObject(ObjectKind::Event);
  if (event == nullptr) return nullptr;
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  KernelLock lock;
  return NewHandle(ObjectKind::Event, event);
}

BOOL SetEvent(HANDLE handle) {
  KernelLock lock;
  KernelObject* event = Lookup(handle);
  if (event == nullptr || event->kind != ObjectKind::Event) return FALSE;
  event->signalled = true;
  NoteEventSet();
  AnnounceChange();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  KernelLock lock;
  KernelObject* object = Lookup(handle);
  if (object == nullptr ||
      (object->kind != ObjectKind::Event && object->kind != ObjectKind::Thread)) {
    return WAIT_FAILED;
  }
  // The waiter keeps the object alive even if another thread closes the
  // handle meanwhile; Windows does the same.
  ++object->references;
  ++object->waiters;
  NoteWaitBegun(object->kind);
  const bool timed = milliseconds != INFINITE && milliseconds != 0;
  WaitDeadline deadline;
  if (timed) {
    deadline = DeadlineAfter(milliseconds);
    ++object->timedWaiters;
  }
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    JoinIfFinished(object);
    if (IsSignalled(*object)) {
      if (object->kind == ObjectKind::Event && !object->manualReset) object->signalled = false;
      result = WAIT_OBJECT_0;
      break;
    }
    if (milliseconds == 0) break;
    if (milliseconds == INFINITE) {
      AwaitChange(nullptr);
    } else if (!AwaitChangeBefore(deadline)) {
      if (IsSignalled(*object)) continue;
      break;
    }
  }
  if (timed) {
    DeadlineDone();
    --object->timedWaiters;
  }
  --object->waiters;
  NoteWaitEnded(object->kind);
  Release(object);
  return result;
}

uintptr_t tavrel::platform::Answer_beginthreadex(void*, unsigned stackSize,
                                                 unsigned (*startAddress)(void*), void* argument,
                                                 unsigned initFlag, unsigned* threadId) {
  // Suspended start is not provided: nothing here needs it.
  if (startAddress == nullptr || initFlag != 0) return 0;
  auto* thread = new (std::nothrow) KernelObject(ObjectKind::Thread);
  if (thread == nullptr) return 0;
  thread->startAddress = startAddress;
  thread->argument = argument;
  thread->references = 2;  // the handle, and the thread while it runs

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stackSize != 0) pthread_attr_setstacksize(&attributes, stackSize);
  KernelLock lock;
  // Listed before it runs, so that a fork meanwhile finds it.
  Link(thread);
  const int error = pthread_create(&thread->posixThread, &attributes, ThreadTrampoline, thread);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    Unlink(thread);
    delete thread;
    return 0;
  }
  NoteThreadStarted();
  while (thread->threadId == 0) AwaitChange(nullptr);
  if (threadId != nullptr) *threadId = thread->threadId;
  return reinterpret_cast<uintptr_t>(NewHandle(ObjectKind::Thread, thread));
}

