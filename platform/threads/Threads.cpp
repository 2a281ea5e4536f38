/*
 * Gives events, mutexes and threads Windows-style handles on top of pthreads. A handle is a number
 * that maps to a shared TObject, and one lock, ObjectsMutex(), covers the table and the objects'
 * wait state. A wait registers the thread's waker with its objects, then checks and takes them
 * under that lock; whatever makes an object available wakes the registered wakers. A new thread
 * runs ThreadMain, whose TThreadEnd runs the exit actions and then marks the thread as ended.
 */
#include "platform/threads/Threads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/threads/ThreadState.h"
#include "platform/threads/Wait.h"

namespace platform {

namespace {

enum class TKind { Event, Mutex, Thread };

// One record for the three kinds, so a single wait can hold a mixed list; Kind says which fields
// count. It lives as long as a handle, a running wait or, for a thread, the thread itself holds a
// share.
struct TObject {
  explicit TObject(TKind kind) : Kind(kind) {}
  TKind Kind;
  std::vector<detail::TWaker*> Waiters;

  // Event
  bool ManualReset = false;
  bool Signalled = false;

  // Thread: its wake descriptor, so a stop request wakes its wait.
  std::weak_ptr<detail::TWaker> Waker;

  // Mutex
  uint32_t Owner = 0;
  uint32_t Recursion = 0;
  bool Abandoned = false;

  // Thread
  TThreadStart Start;
  pthread_t Thread{};
  uint32_t ThreadId = 0;
  uint32_t SuspendCount = 0;
  bool Ended = false;
  bool Terminated = false;
  uint32_t TerminateCode = 0;
  uint32_t ExitCode = STILL_ACTIVE;
};

using TObjectRef = std::shared_ptr<TObject>;

// One lock for every object's state, so a wait for several objects sees and
// takes them in one step.
std::mutex& ObjectsMutex() {
  // Allocated and not destroyed, so a thread that ends while the program's statics are being torn
  // down can still lock it.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

struct THandleTable {
  // Starts at 1 and only counts up, so no handle equals the null that reports failure, and a
  // closed handle's value does not come to mean another object.
  uintptr_t Next = 1;
  std::unordered_map<uintptr_t, TObjectRef> Objects;
};

THandleTable& Handles() {  // callers hold ObjectsMutex()
  static THandleTable* table = new THandleTable;
  return *table;
}

std::mutex faultMutex;
int skipThreadCreations = 0;
int failThreadCreations = 0;

// Skips are used up before failures: with a skip of 2 and a count of 1, two creations pass, the
// third fails and the fourth passes again.
bool CreationFails() {
  std::lock_guard<std::mutex> lock(faultMutex);
  if (skipThreadCreations > 0) {
    --skipThreadCreations;
    return false;
  }
  if (failThreadCreations == 0) return false;
  --failThreadCreations;
  return true;
}

HANDLE AddHandle(TObjectRef object) {
  THandleTable& table = Handles();
  const uintptr_t value = table.Next++;
  table.Objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

TObjectRef Find(HANDLE handle) {
  THandleTable& table = Handles();
  auto it = table.Objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == table.Objects.end() ? nullptr : it->second;
}

TObjectRef FindKind(HANDLE handle, TKind kind) {
  TObjectRef object = Find(handle);
  return object && object->Kind == kind ? object : nullptr;
}

// Wakes all waiters, though an auto-reset event or a free mutex can go to only one thread. The
// others find it taken when they check under the lock, and wait on.
void WakeWaiters(const TObject& object) {
  for (detail::TWaker* waker : object.Waiters) waker->Wake();
}

// Mutexes the calling thread owns, handed on as abandoned when it ends.
thread_local std::shared_ptr<std::vector<std::weak_ptr<TObject>>> tOwnedMutexes;

// Called with ObjectsMutex() held, through Acquire. The first mutex a thread takes registers its
// exit action; the action shares ownership of the list, so it does not depend on when the
// thread_local itself is destroyed.
void NoteOwned(const TObjectRef& mutex) {
  if (!tOwnedMutexes) {
    tOwnedMutexes = std::make_shared<std::vector<std::weak_ptr<TObject>>>();
    const uint32_t me = GetCurrentThreadId();
    detail::AtThreadExit([owned = tOwnedMutexes, me] {
      std::lock_guard<std::mutex> lock(ObjectsMutex());
      for (const std::weak_ptr<TObject>& weak : *owned) {
        TObjectRef m = weak.lock();
        // Entries are not taken out on release, so the owner check passes over mutexes that were
        // since freed or taken by another thread.
        if (!m || m->Owner != me) continue;
        m->Owner = 0;
        m->Recursion = 0;
        m->Abandoned = true;
        WakeWaiters(*m);
      }
    });
  }
  auto& owned = *tOwnedMutexes;
  owned.erase(std::remove_if(owned.begin(), owned.end(), [](const std::weak_ptr<TObject>& w) { return w.expired(); }),
              owned.end());
  owned.push_back(mutex);
}

// A mutex the caller already owns counts as signalled, so taking it again does not block. Ended is
// not reset, so a finished thread satisfies later waits too.
bool IsSignalled(const TObject& object, uint32_t me) {
  switch (object.Kind) {
    case TKind::Event: return object.Signalled;
    case TKind::Mutex: return object.Owner == 0 || object.Owner == me;
    case TKind::Thread: return object.Ended;
  }
  return false;
}

// Takes a signalled object; true when it was an abandoned mutex.
bool Acquire(const TObjectRef& object, uint32_t me) {
  // An auto-reset event is used up by the wait it satisfies; a manual-reset one stays set until
  // ResetEvent.
  if (object->Kind == TKind::Event && !object->ManualReset) object->Signalled = false;
  if (object->Kind != TKind::Mutex) return false;
  if (object->Owner == me) {
    ++object->Recursion;
    return false;
  }
  object->Owner = me;
  object->Recursion = 1;
  NoteOwned(object);
  const bool abandoned = object->Abandoned;
  object->Abandoned = false;
  return abandoned;
}

// Marks the end of a thread made by CreateThread, also when it was
// cancelled. Its exit actions run first, so whoever waits for its end finds
// its queue and mutexes already released.
class TThreadEnd {
 public:
  explicit TThreadEnd(TObjectRef object) : object_(std::move(object)) {}
  ~TThreadEnd() {
    // Must come before the lock is taken: the exit action from NoteOwned locks ObjectsMutex()
    // itself, and one thread cannot take a std::mutex twice.
    detail::ReleaseCurrentThreadState();
    std::lock_guard<std::mutex> lock(ObjectsMutex());
    object_->Ended = true;
    // If the thread was unwound out of its procedure, the code given to TerminateThread stands. A
    // stop request that came too late does not replace the code the procedure returned.
    object_->ExitCode = Returned ? Code : object_->TerminateCode;
    WakeWaiters(*object_);
  }
  TThreadEnd(const TThreadEnd&) = delete;
  TThreadEnd& operator=(const TThreadEnd&) = delete;

  bool Returned = false;
  uint32_t Code = 0;

 private:
  TObjectRef object_;
};

// Must exist before the objects are first checked, so that a change between the check and the
// sleep still reaches the waker; the destructor undoes it however the wait ends. The list is held
// by reference and has to outlive the registration unchanged. An object listed twice gets two
// entries, and each erase removes one.
class TWaiterRegistration {
 public:
  TWaiterRegistration(const std::vector<TObjectRef>& objects, detail::TWaker* waker)
      : objects_(objects), waker_(waker) {
    std::lock_guard<std::mutex> lock(ObjectsMutex());
    for (const TObjectRef& object : objects_) object->Waiters.push_back(waker_);
  }
  ~TWaiterRegistration() {
    std::lock_guard<std::mutex> lock(ObjectsMutex());
    for (const TObjectRef& object : objects_)
      object->Waiters.erase(std::find(object->Waiters.begin(), object->Waiters.end(), waker_));
  }
  TWaiterRegistration(const TWaiterRegistration&) = delete;
  TWaiterRegistration& operator=(const TWaiterRegistration&) = delete;

 private:
  const std::vector<TObjectRef>& objects_;
  detail::TWaker* waker_;
};

void* ThreadMain(void* argument) {
  TObjectRef object = std::move(*static_cast<TObjectRef*>(argument));
  delete static_cast<TObjectRef*>(argument);
  int ignored;
  // While cancellation is disabled a stop request stays pending, so it cannot unwind the thread in
  // the middle of this set-up.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
  detail::AdoptThreadId(object->ThreadId);
  TThreadEnd end(object);
  bool suspended;
  {
    // CreateThread holds this lock until the pthread id and the handle are stored, so the new
    // thread gets no further before that.
    std::lock_guard<std::mutex> lock(ObjectsMutex());
    suspended = object->SuspendCount > 0;
    object->Waker = detail::CurrentWaker();
  }
  if (suspended) {
    // The only wait before the procedure, so a suspended thread can be
    // stopped; a thread started at once goes straight to its procedure.
    std::vector<TObjectRef> self{object};
    TWaiterRegistration registration(self, detail::CurrentWaker().get());
    detail::WaitUntil(detail::TDeadline::After(INFINITE), false, [&]() -> std::optional<uint32_t> {
      std::lock_guard<std::mutex> lock(ObjectsMutex());
      if (object->SuspendCount == 0) return WAIT_OBJECT_0;
      return std::nullopt;
    });
  }
  // Declared after `end`, so what the procedure captured is released on
  // this thread before its end is signalled.
  TThreadStart start = std::move(object->Start);
  end.Code = start();
  end.Returned = true;
  return nullptr;
}

}  // namespace

std::size_t EffectiveStackSize(std::size_t requested) {
  long minimum = sysconf(_SC_THREAD_STACK_MIN);
  if (minimum <= 0) minimum = 16384;
  // 0 tells CreateThread to leave the default size. With a minimum of 16384 and pages of 4096, a
  // request for 8000 gives 0, and 20000 is rounded up to five pages, 20480.
  if (requested < static_cast<std::size_t>(minimum)) return 0;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  const std::size_t p = static_cast<std::size_t>(page);
  return (requested + p - 1) / p * p;
}

HANDLE CreateThread(TThreadStart start, std::size_t stackSize, uint32_t flags, uint32_t* threadId) {
  if (!start) return nullptr;
  if (CreationFails()) return nullptr;

  auto object = std::make_shared<TObject>(TKind::Thread);
  object->Start = std::move(start);
  object->ThreadId = detail::ReserveThreadId();
  object->SuspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const std::size_t size = EffectiveStackSize(stackSize);
  if (size != 0 && pthread_attr_setstacksize(&attr, size) != 0) {
    pthread_attr_destroy(&attr);
    return nullptr;
  }

  auto* argument = new TObjectRef(object);
  HANDLE handle = nullptr;
  {
    // Held across the start so the thread id is stored before anyone can
    // look at it through the handle.
    std::lock_guard<std::mutex> lock(ObjectsMutex());
    pthread_t thread;
    if (pthread_create(&thread, &attr, ThreadMain, argument) == 0) {
      object->Thread = thread;
      handle = AddHandle(object);
    } else {
      delete argument;
    }
  }
  pthread_attr_destroy(&attr);
  if (handle && threadId) *threadId = object->ThreadId;
  return handle;
}

uint32_t ResumeThread(HANDLE thread) {
  std::lock_guard<std::mutex> lock(ObjectsMutex());
  TObjectRef object = FindKind(thread, TKind::Thread);
  if (!object) return 0xFFFFFFFF;
  const uint32_t previous = object->SuspendCount;
  // The count stops at 0, and only the step from 1 to 0 wakes the thread. The result is the count
  // before the call, so 0 means the thread was not suspended.
  if (previous > 0 && --object->SuspendCount == 0) WakeWaiters(*object);
  return previous;
}

bool TerminateThread(HANDLE thread, uint32_t exitCode) {
  std::lock_guard<std::mutex> lock(ObjectsMutex());
  TObjectRef object = FindKind(thread, TKind::Thread);
  if (!object) return false;
  // The first stop request keeps its exit code; a later one, or one for a thread that has ended,
  // changes nothing but still succeeds.
  if (object->Ended || object->Terminated) return true;
  // The thread cannot have ended (and its id gone) while Ended is false
  // under this lock, so the id is still valid.
  if (pthread_cancel(object->Thread) != 0) return false;
  object->Terminated = true;
  object->TerminateCode = exitCode;
  // Where the wait takes the request after its poll (see WaitPass), the
  // poll must end for it.
  if (const auto waker = object->Waker.lock()) waker->Wake();
  return true;
}

bool GetExitCodeThread(HANDLE thread, uint32_t& exitCode) {
  std::lock_guard<std::mutex> lock(ObjectsMutex());
  TObjectRef object = FindKind(thread, TKind::Thread);
  if (!object) return false;
  exitCode = object->Ended ? object->ExitCode : STILL_ACTIVE;
  return true;
}

HANDLE CreateEvent(bool manualReset, bool initialState) {
  auto object = std::make_shared<TObject>(TKind::Event);
  object->ManualReset = manualReset;
  object->Signalled = initialState;
  std::lock_guard<std::mutex> lock(ObjectsMutex());
  return AddHandle(std::move(object));
}

bool SetEvent(HANDLE event) {
  std::lock_guard<std::mutex> lock(ObjectsMutex());
  TObjectRef object = FindKind(event, TKind::Event);
  if (!object) return false;
  object->Signalled = true;
  WakeWaiters(*object);
  return true;
}

bool ResetEvent(HANDLE event) {
  std::lock_guard<std::mutex> lock(ObjectsMutex());
  TObjectRef object = FindKind(event, TKind::Event);
  if (!object) return false;
  object->Signalled = false;
  return true;
}

HANDLE CreateMutex(bool initialOwner) {
  auto object = std::make_shared<TObject>(TKind::Mutex);
  const uint32_t me = GetCurrentThreadId();
  std::lock_guard<std::mutex> lock(ObjectsMutex());
  if (initialOwner) Acquire(object, me);
  return AddHandle(std::move(object));
}

bool ReleaseMutex(HANDLE mutex) {
  const uint32_t me = GetCurrentThreadId();
  std::lock_guard<std::mutex> lock(ObjectsMutex());
  TObjectRef object = FindKind(mutex, TKind::Mutex);
  if (!object || object->Owner != me) return false;
  // Each acquisition needs its own release: a mutex taken three times becomes free, and wakes its
  // waiters, at the third.
  if (--object->Recursion == 0) {
    object->Owner = 0;
    WakeWaiters(*object);
  }
  return true;
}

bool CloseHandle(HANDLE handle) {
  TObjectRef released;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(ObjectsMutex());
  auto& objects = Handles().Objects;
  auto it = objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == objects.end()) return false;
  // Only the table's share goes. A running wait and the thread itself hold their own, so closing a
  // thread's handle does not stop the thread.
  released = std::move(it->second);
  objects.erase(it);
  return true;
}

HANDLE DuplicateHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(ObjectsMutex());
  TObjectRef object = Find(handle);
  return object ? AddHandle(std::move(object)) : nullptr;
}

uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds, bool handleSentMessages) {
  return detail::WaitForObjects(1, &handle, false, milliseconds, handleSentMessages, nullptr);
}

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool waitAll, uint32_t milliseconds,
                                bool handleSentMessages) {
  return detail::WaitForObjects(count, handles, waitAll, milliseconds, handleSentMessages, nullptr);
}

namespace detail {

uint32_t WaitForObjects(uint32_t count, const HANDLE* handles, bool waitAll, uint32_t milliseconds,
                        bool handleSent, const std::function<bool()>* input) {
  if (count == 0 && !input) return WAIT_FAILED;
  std::vector<TObjectRef> objects;
  {
    std::lock_guard<std::mutex> lock(ObjectsMutex());
    for (uint32_t i = 0; i < count; ++i) {
      TObjectRef object = Find(handles[i]);
      if (!object) return WAIT_FAILED;
      objects.push_back(std::move(object));
    }
  }
  const uint32_t me = GetCurrentThreadId();
  TWaiterRegistration registration(objects, CurrentWaker().get());
  return WaitUntil(TDeadline::After(milliseconds), handleSent, [&]() -> std::optional<uint32_t> {
    {
      std::lock_guard<std::mutex> lock(ObjectsMutex());
      if (waitAll && count > 0) {
        // Nothing is taken until every object is available, so a wait for all does not hold some
        // objects while it waits for the rest. If several mutexes were abandoned, the lowest index
        // is reported.
        bool all = std::all_of(objects.begin(), objects.end(),
                               [&](const TObjectRef& o) { return IsSignalled(*o, me); });
        if (all) {
          std::optional<uint32_t> abandoned;
          for (uint32_t i = 0; i < count; ++i)
            if (Acquire(objects[i], me) && !abandoned) abandoned = WAIT_ABANDONED_0 + i;
          return abandoned ? *abandoned : WAIT_OBJECT_0;
        }
      } else {
        // The lowest signalled index wins and only that object is taken: with a busy mutex
        // followed by two set auto-reset events, the result is WAIT_OBJECT_0 + 1 and the second
        // event stays set.
        for (uint32_t i = 0; i < count; ++i) {
          if (!IsSignalled(*objects[i], me)) continue;
          return (Acquire(objects[i], me) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
      }
    }
    // Runs with the lock released, and only when the objects did not satisfy the wait, so they go
    // before input. Its result is the index just past the handles.
    if (input && (*input)()) return WAIT_OBJECT_0 + count;
    return std::nullopt;
  });
}

}  // namespace detail

// Known from where the stop began (a wait of this layer), not from the
// unwinding object, which the C++ run time cannot describe.
bool CaughtThreadStop() { return detail::ThreadStopping(); }

namespace testing {
void FailThreadCreations(int count, int skip) {
  std::lock_guard<std::mutex> lock(faultMutex);
  failThreadCreations = count;
  // A count of 0 clears the skips as well, which switches the forced failures off completely.
  skipThreadCreations = count > 0 ? skip : 0;
}
}  // namespace testing

}  // namespace platform
