// Kernel objects for builds on POSIX systems: handles, auto- and manual-reset
// events, threads started through _beginthreadex, waits with time-outs,
// recursive critical sections and the system libraries' entry points.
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
// A host may fork. The child has only the thread that forked: none of the
// threads started here, and none of the waits they were in. Handlers
// registered with the first thread or critical section hold every lock
// across the fork, so that the child finds each object whole, and in the
// child mark every thread ended, so that Stop returns at once and Uninit
// frees what the child holds.

#include "platform/kernel_posix.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/backend_posix.h"
#include "platform/kernel_probes_posix.h"
#include "platform/win32_contract.h"

namespace tavrel::platform {
namespace {

constexpr uint32_t kLiveMagic = 0x54764b4fu;  // marks a handle that is open

struct KernelObject {
  uint32_t magic = kLiveMagic;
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

  // Backend objects.
  void* backendObject = nullptr;
  void (*backendClose)(void*) = nullptr;

  // Threads in a wait on the object, and how many of them with a time-out;
  // each holds one of its references.
  int waiters = 0;
  int timedWaiters = 0;
  // Every object with a handle, or a thread still running, is in one list.
  KernelObject* previousLive = nullptr;
  KernelObject* nextLive = nullptr;

  explicit KernelObject(ObjectKind objectKind) : kind(objectKind) {}
};

pthread_mutex_t kernelMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t kernelChanged = PTHREAD_COND_INITIALIZER;

// Guarded by kernelMutex.
#ifndef __linux__
unsigned nextThreadId = 1;
#endif

KernelObject* liveList = nullptr;  // guarded by kernelMutex

// Initialised critical sections, guarded by sectionsMutex. A fork takes
// sectionsMutex, then every section, then kernelMutex.
pthread_mutex_t sectionsMutex = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION* sectionList = nullptr;
pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

constexpr size_t kMaxLibraries = 16;
long libraryReferences[kMaxLibraries];

// Caller holds kernelMutex.
KernelObject* Lookup(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* object = static_cast<KernelObject*>(handle);
  return object->magic == kLiveMagic ? object : nullptr;
}

// Caller holds kernelMutex.
void Link(KernelObject* object) {
  if (object == liveList || object->previousLive != nullptr) return;  // linked already
  object->nextLive = liveList;
  if (liveList != nullptr) liveList->previousLive = object;
  liveList = object;
}

// Caller holds kernelMutex.
void Unlink(KernelObject* object) {
  if (object->previousLive != nullptr) {
    object->previousLive->nextLive = object->nextLive;
  } else if (liveList == object) {
    liveList = object->nextLive;
  }
  if (object->nextLive != nullptr) object->nextLive->previousLive = object->previousLive;
  object->previousLive = object->nextLive = nullptr;
}

// Caller holds kernelMutex. True when the object is gone.
bool Release(KernelObject* object) {
  if (--object->references > 0) return false;
  Unlink(object);
  object->magic = 0;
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

void BeforeFork() {
  pthread_mutex_lock(&sectionsMutex);
  for (CRITICAL_SECTION* section = sectionList; section != nullptr; section = section->next) {
    pthread_mutex_lock(&section->mutex);
  }
  pthread_mutex_lock(&kernelMutex);
}

void AfterForkInParent() {
  pthread_mutex_unlock(&kernelMutex);
  for (CRITICAL_SECTION* section = sectionList; section != nullptr; section = section->next) {
    pthread_mutex_unlock(&section->mutex);
  }
  pthread_mutex_unlock(&sectionsMutex);
}

// The locks are made anew rather than unlocked: the thread that took them
// has another id in the child, and the waits of the other threads, which do
// not exist here, must not be signalled.
void AfterForkInChild() {
  pthread_mutex_init(&kernelMutex, nullptr);
  pthread_cond_init(&kernelChanged, nullptr);
  pthread_mutex_init(&sectionsMutex, nullptr);
  for (CRITICAL_SECTION* section = sectionList; section != nullptr; section = section->next) {
    InitRecursiveMutex(&section->mutex);
  }
  KernelLock lock;
  for (KernelObject* object = liveList; object != nullptr;) {
    KernelObject* next = object->nextLive;
    // The waiters were other threads.
    for (; object->timedWaiters > 0; --object->timedWaiters) DeadlineDone();
    object->references -= object->waiters;
    object->waiters = 0;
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

void RegisterForkHandlers() {
  pthread_once(&forkHandlersOnce,
               [] { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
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
  pthread_mutex_unlock(&kernelMutex);
  pthread_join(thread->posixThread, nullptr);
  pthread_mutex_lock(&kernelMutex);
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

bool EqualsIgnoringCase(const char16_t* left, const char16_t* right) {
  for (; *left != 0 && *right != 0; ++left, ++right) {
    if (FoldAscii(*left) != FoldAscii(*right)) return false;
  }
  return *left == *right;
}

// The index of the named system library, or -1.
long FindLibrary(LPCWSTR name) {
  if (name == nullptr) return -1;
  size_t count = 0;
  const SystemLibrary* libraries = SystemLibraries(&count);
  for (size_t i = 0; i < count && i < kMaxLibraries; ++i) {
    if (EqualsIgnoringCase(libraries[i].name, name)) return static_cast<long>(i);
  }
  return -1;
}

// The index of the library a module handle stands for, or -1.
long LibraryOf(HMODULE module) {
  size_t count = 0;
  const SystemLibrary* libraries = SystemLibraries(&count);
  for (size_t i = 0; i < count && i < kMaxLibraries; ++i) {
    if (reinterpret_cast<const void*>(&libraries[i]) == static_cast<const void*>(module)) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

HMODULE ModuleHandle(long index) {
  size_t count = 0;
  const SystemLibrary* libraries = SystemLibraries(&count);
  return reinterpret_cast<HMODULE>(const_cast<SystemLibrary*>(&libraries[index]));
}

}  // namespace

pthread_mutex_t* KernelMutex() { return &kernelMutex; }

void AnnounceChange() { pthread_cond_broadcast(&kernelChanged); }

bool AwaitChange(const timespec* deadline) {
  if (deadline == nullptr) {
    pthread_cond_wait(&kernelChanged, &kernelMutex);
    return true;
  }
  return pthread_cond_clockwait(&kernelChanged, &kernelMutex, CLOCK_MONOTONIC, deadline) !=
         ETIMEDOUT;
}

timespec MonotonicDeadline(DWORD milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

HANDLE CreateBackendHandle(ObjectKind kind, void* object, void (*close)(void*)) {
  auto* handle = new (std::nothrow) KernelObject(kind);
  if (handle == nullptr) return nullptr;
  handle->backendObject = object;
  handle->backendClose = close;
  KernelLock lock;
  return NewHandle(kind, handle);
}

void* BackendObject(HANDLE handle, ObjectKind kind) {
  KernelLock lock;
  KernelObject* object = Lookup(handle);
  return object != nullptr && object->kind == kind ? object->backendObject : nullptr;
}

}  // namespace tavrel::platform

using namespace tavrel::platform;

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  RegisterForkHandlers();
  InitRecursiveMutex(&section->mutex);
  pthread_mutex_lock(&sectionsMutex);
  section->previous = nullptr;
  section->next = sectionList;
  if (sectionList != nullptr) sectionList->previous = section;
  sectionList = section;
  pthread_mutex_unlock(&sectionsMutex);
  NoteCriticalSection(+1);
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
  pthread_mutex_lock(&sectionsMutex);
  if (section->previous != nullptr) {
    section->previous->next = section->next;
  } else {
    sectionList = section->next;
  }
  if (section->next != nullptr) section->next->previous = section->previous;
  pthread_mutex_unlock(&sectionsMutex);
  pthread_mutex_destroy(&section->mutex);
  NoteCriticalSection(-1);
}

void EnterCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_lock(&section->mutex); }

void LeaveCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_unlock(&section->mutex); }

BOOL CloseHandle(HANDLE handle) {
  void* backendObject = nullptr;
  void (*backendClose)(void*) = nullptr;
  {
    KernelLock lock;
    KernelObject* object = Lookup(handle);
    if (object == nullptr) return FALSE;
    NoteHandleClosed(object->kind);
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

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  // Named events are shared between processes on Windows; nothing here needs
  // them, so they are refused rather than silently made private.
  if (name != nullptr || ShouldFail(Call::CreateEventW)) return nullptr;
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
  Release(object);
  return result;
}

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned (*startAddress)(void*),
                         void* argument, unsigned initFlag, unsigned* threadId) {
  // Suspended start is not provided: nothing here needs it.
  if (startAddress == nullptr || initFlag != 0 || ShouldFail(Call::BeginThreadEx)) return 0;
  RegisterForkHandlers();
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

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (ShouldFail(Call::LoadLibraryW)) return nullptr;
  const long index = FindLibrary(fileName);
  if (index < 0) return nullptr;
  KernelLock lock;
  ++libraryReferences[index];
  NoteLibraryLoaded();
  return ModuleHandle(index);
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  const long index = FindLibrary(moduleName);
  return index < 0 ? nullptr : ModuleHandle(index);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  NoteEntryPointLookup();
  if (ShouldFail(Call::GetProcAddress) || procName == nullptr) return nullptr;
  const long index = LibraryOf(module);
  if (index < 0) return nullptr;
  size_t count = 0;
  const SystemLibrary& library = SystemLibraries(&count)[index];
  for (size_t i = 0; i < library.exportCount; ++i) {
    const char* name = library.exports[i].name;
    const char* wanted = procName;
    while (*name != 0 && *name == *wanted) ++name, ++wanted;
    if (*name == *wanted) return reinterpret_cast<FARPROC>(library.exports[i].entryPoint);
  }
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  const long index = LibraryOf(module);
  if (index < 0) return FALSE;
  KernelLock lock;
  if (libraryReferences[index] == 0) return FALSE;
  --libraryReferences[index];
  NoteLibraryFreed();
  return TRUE;
}
