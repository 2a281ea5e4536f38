/*
 * Blocks a thread in one poll() over its wake descriptor and its registered descriptors, with
 * time-outs measured on the clock seam. Per-thread state is made on first use. WaitUntil
 * alternates its check with WaitPass, which polls, drains the wake and then runs the ready
 * handlers. A pass with a deadline is also entered in one process-wide list, which the clock hook
 * walks to wake the sleepers. Stop requests are let in only inside a TCancelWindow.
 */
#include "platform/threads/Wait.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/threads/Clock.h"
#include "platform/threads/ThreadState.h"

namespace platform {
namespace detail {

namespace {

std::atomic<uint32_t> nextThreadId{1};
std::atomic<int> nextDescriptorId{1};
std::atomic<void (*)()> sentHandler{nullptr};

// Moved out before it is destroyed, so exit actions that touch the layer
// find no half-destroyed record.
struct TStateHolder {
  std::unique_ptr<TThreadState> State;
  ~TStateHolder() { std::unique_ptr<TThreadState> ending = std::move(State); }
};
thread_local TStateHolder tHolder;
// Outlives the record in tHolder: if the state is released and then asked for again, the new
// record keeps the thread's number.
thread_local uint32_t tAdoptedId = 0;

// Threads waiting for a deadline. The clock-moved hook wakes them all, so a
// step of the test clock (or a switch of clocks) is seen at once.
struct TSleeper {
  // Not owned. The entry lives in a WaitPass frame, and the thread's state holds the waker
  // meanwhile.
  TWaker* Waker;
  int64_t At;
  bool OnTestClock;
};

// Mutex guards List. Changed is signalled when an entry comes or goes and when the clock moves, so
// WaitForTestClockSleepers counts again.
struct TSleepers {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<TSleeper*> List;
};

TSleepers& Sleepers() {
  static TSleepers* sleepers = new TSleepers;  // outlives threads still waiting at exit
  return *sleepers;
}

// Wakes under the lock, so no sleeper can unlist itself and free its waker during the walk.
// Nothing is decided here: each woken thread reads its own deadline again.
void ClockMoved() {
  TSleepers& s = Sleepers();
  std::lock_guard<std::mutex> lock(s.Mutex);
  for (TSleeper* sleeper : s.List) sleeper->Waker->Wake();
  s.Changed.notify_all();
}

void EnsureClockHook() {
  static std::once_flag once;
  std::call_once(once, [] { clock::SetClockMovedHook(ClockMoved); });
}

// Callers hold Sleepers().Mutex.
int PendingTestSleepers() {
  if (!clock::TestClockInUse()) return 0;
  const int64_t now = clock::SteadyMs();
  int count = 0;
  // A sleeper that is due no longer counts, even while still listed: with the clock at 1000, a
  // deadline of 1000 is left out and 1001 is counted.
  for (const TSleeper* sleeper : Sleepers().List)
    if (sleeper->OnTestClock && sleeper->At > now) ++count;
  return count;
}

// Lists the address of its own member, so it must stay where it was built; WaitPass therefore
// constructs it in place inside the optional.
class TSleeperRegistration {
 public:
  TSleeperRegistration(TWaker* waker, int64_t at, bool onTestClock) : sleeper_{waker, at, onTestClock} {
    TSleepers& s = Sleepers();
    std::lock_guard<std::mutex> lock(s.Mutex);
    s.List.push_back(&sleeper_);
    s.Changed.notify_all();
  }
  ~TSleeperRegistration() {
    TSleepers& s = Sleepers();
    std::lock_guard<std::mutex> lock(s.Mutex);
    s.List.erase(std::find(s.List.begin(), s.List.end(), &sleeper_));
    s.Changed.notify_all();
  }
  TSleeperRegistration(const TSleeperRegistration&) = delete;
  TSleeperRegistration& operator=(const TSleeperRegistration&) = delete;
  bool OnTestClock() const { return sleeper_.OnTestClock; }

 private:
  TSleeper sleeper_;
};

thread_local bool tStopping = false;

// Deferred cancellation is acted on only inside this scope. Left without
// Completed() and without a C++ exception, the scope is being unwound by a
// stop request: the thread is marked as stopping, for CaughtThreadStop.
class TCancelWindow {
 public:
  explicit TCancelWindow(const TThreadState& state)
      : active_(state.NoCancelDepth == 0), exceptions_(std::uncaught_exceptions()) {
    if (active_) pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_);
  }
  ~TCancelWindow() {
    if (!active_) return;
    int ignored;
    pthread_setcancelstate(old_, &ignored);
    // The count is compared with the one at entry, not with zero, because a window may open in a
    // destructor while an exception is already in flight. A throwing wait strategy raises the
    // count and is not taken for a stop.
    if (!completed_ && std::uncaught_exceptions() == exceptions_) tStopping = true;
  }
  TCancelWindow(const TCancelWindow&) = delete;
  TCancelWindow& operator=(const TCancelWindow&) = delete;
  void Completed() { completed_ = true; }

 private:
  bool active_;
  int exceptions_;
  bool completed_ = false;
  int old_ = PTHREAD_CANCEL_DISABLE;
};

// The wake descriptor takes slot 0 and has no id, so fds[i] belongs to ids[i - 1].
void CollectDescriptors(const TThreadState& state, std::vector<pollfd>& fds, std::vector<int>& ids) {
  fds.push_back({state.Waker->Fd(), POLLIN, 0});
  if (state.InDescriptorHandler) return;  // a handler's own wait watches only the wake
  for (const TDescriptorEntry& d : state.Descriptors) {
    // Left out altogether, since poll() reports hang-ups and errors even for an entry that asks
    // for no events.
    if (d.Events == 0) continue;
    fds.push_back({d.Fd, d.Events, 0});
    ids.push_back(d.Id);
  }
}

void DispatchReady(TThreadState& state, const std::vector<pollfd>& fds, const std::vector<int>& ids) {
  // Drained before the caller checks its condition again; a wake that arrives later makes the
  // descriptor readable once more and is not lost.
  if (fds[0].revents & POLLIN) state.Waker->Drain();
  for (std::size_t i = 1; i < fds.size(); ++i) {
    const short revents = fds[i].revents;
    if (revents == 0) continue;
    // Looked up afresh by id each time, because an earlier handler may have added or removed
    // entries and moved the vector's contents.
    auto entry = std::find_if(state.Descriptors.begin(), state.Descriptors.end(),
                              [&](const TDescriptorEntry& d) { return d.Id == ids[i - 1]; });
    if (entry == state.Descriptors.end() || entry->Fd != fds[i].fd) continue;  // removed meanwhile
    if (revents & POLLNVAL) entry->Events = 0;
    // Holds its own reference, so a handler may remove its own entry while it runs.
    std::shared_ptr<TDescriptorHandler> handler = entry->Handler;
    // Clears the flag even when the handler throws; left set, later waits would ignore the
    // registered descriptors.
    struct TInHandler {
      TThreadState& State;
      ~TInHandler() { State.InDescriptorHandler = false; }
    } inHandler{state};
    state.InDescriptorHandler = true;
    (*handler)(fds[i].fd, revents);
  }
}

}  // namespace

// If eventfd fails, fd_ is -1 and WaitPass returns false, which WaitUntil turns into WAIT_FAILED.
TWaker::TWaker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TWaker::~TWaker() {
  if (fd_ >= 0) close(fd_);
}

void TWaker::Wake() const {
  const uint64_t one = 1;
  ssize_t ignored = write(fd_, &one, sizeof one);
  (void)ignored;  // a full counter still wakes
}

// One read resets the counter, so several wakes collapse into one pass. With nothing pending it
// returns at once.
void TWaker::Drain() const {
  uint64_t value;
  ssize_t ignored = read(fd_, &value, sizeof value);
  (void)ignored;
}

TThreadState::TThreadState(uint32_t id) : Id(id), Waker(std::make_shared<TWaker>()) {}

TThreadState::~TThreadState() {
  // Last registered runs first, as with destructors.
  for (auto action = AtExit.rbegin(); action != AtExit.rend(); ++action) (*action)();
}

TThreadState& CurrentThreadState() {
  if (!tHolder.State) {
    const uint32_t id = tAdoptedId ? tAdoptedId : nextThreadId.fetch_add(1);
    tAdoptedId = id;
    tHolder.State = std::make_unique<TThreadState>(id);
  }
  return *tHolder.State;
}

uint32_t ReserveThreadId() { return nextThreadId.fetch_add(1); }

// Must come before the thread's first CurrentThreadState(), since an existing record keeps its
// number.
void AdoptThreadId(uint32_t id) { tAdoptedId = id; }

void ReleaseCurrentThreadState() { std::unique_ptr<TThreadState> ending = std::move(tHolder.State); }

std::shared_ptr<TWaker> CurrentWaker() { return CurrentThreadState().Waker; }

void AtThreadExit(std::function<void()> action) {
  CurrentThreadState().AtExit.push_back(std::move(action));
}

TDeadline TDeadline::After(uint32_t milliseconds) {
  TDeadline d;
  if (milliseconds == INFINITE) return d;
  d.infinite_ = false;
  // Epoch before time: if the clocks are switched between the two reads, the stale epoch makes the
  // next Rebase compute at_ again.
  d.epoch_ = clock::ClockEpoch();
  d.at_ = clock::SteadyMs() + milliseconds;
  d.lastRemaining_ = milliseconds;
  return d;
}

// Carries the remaining time over to a new clock. After(500) at 1000 gives 1500; a check at 1200
// leaves 300; if the new clock then reads 70, the deadline becomes 370.
void TDeadline::Rebase() {
  const uint64_t epoch = clock::ClockEpoch();
  if (epoch == epoch_) return;
  epoch_ = epoch;
  at_ = clock::SteadyMs() + lastRemaining_;
}

bool TDeadline::Passed() {
  if (infinite_) return false;
  Rebase();
  const int64_t now = clock::SteadyMs();
  lastRemaining_ = std::max<int64_t>(0, at_ - now);
  return now >= at_;
}

int64_t TDeadline::At() {
  Rebase();
  return at_;
}

int64_t TDeadline::Remaining() {
  // Called for its update of lastRemaining_; the result is not needed.
  Passed();
  return lastRemaining_;
}

// True means only that the caller should check again: a wake, a ready descriptor, a passed
// deadline and an interrupting signal all end a pass this way.
bool WaitPass(TDeadline& deadline) {
  TThreadState& state = CurrentThreadState();
  if (state.Waker->Fd() < 0) return false;
  std::vector<pollfd> fds;
  std::vector<int> ids;
  CollectDescriptors(state, fds, ids);

  int timeout = -1;
  std::optional<TSleeperRegistration> sleeper;
  if (!deadline.Infinite()) {
    // Registered before the clock is read, so a step or a switch of clocks
    // from now on wakes this pass.
    EnsureClockHook();
    sleeper.emplace(state.Waker.get(), deadline.At(), clock::TestClockInUse());
    // The clock read for the registration may predate a switch to the real
    // clock whose wake-up went out before this pass was listed; read once
    // more now that any later switch wakes it, or it would wait for ever.
    const bool onTestClock = sleeper->OnTestClock() && clock::TestClockInUse();
    if (deadline.Passed()) return true;
    // On the test clock the time-out stays -1 and ClockMoved ends the poll. A real wait beyond
    // INT_MAX is split: 4294967294 ms takes two polls of 2147483647.
    if (!onTestClock) timeout = static_cast<int>(std::min<int64_t>(deadline.Remaining(), INT_MAX));
  }

  int ready;
  int error;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer loses track of a thread cancelled inside its poll()
  // interceptor; there the stop request is taken right after the poll,
  // which TerminateThread ends by waking the thread.
  ready = state.Strategy ? state.Strategy->Wait(fds.data(), fds.size(), timeout)
                         : poll(fds.data(), fds.size(), timeout);
  error = errno;
  if (state.NoCancelDepth == 0) TestCancel();
#else
  {
    TCancelWindow cancel(state);
    ready = state.Strategy ? state.Strategy->Wait(fds.data(), fds.size(), timeout)
                           : poll(fds.data(), fds.size(), timeout);
    // Saved before the window and the registration are torn down, as their calls may change errno.
    error = errno;
    cancel.Completed();
  }
#endif
  sleeper.reset();
  if (ready < 0) return error == EINTR;
  if (ready > 0) DispatchReady(state, fds, ids);
  return true;
}

// Uses plain poll() even when a strategy is installed, so a foreign loop is not entered from here.
void PollNow() {
  TThreadState& state = CurrentThreadState();
  if (state.Waker->Fd() < 0) return;
  std::vector<pollfd> fds;
  std::vector<int> ids;
  CollectDescriptors(state, fds, ids);
  if (poll(fds.data(), fds.size(), 0) > 0) DispatchReady(state, fds, ids);
}

void TestCancel() {
  TCancelWindow cancel(CurrentThreadState());
  pthread_testcancel();
  cancel.Completed();
}

bool ThreadStopping() { return tStopping; }

void SetSentMessageHandler(void (*handler)()) { sentHandler.store(handler); }

// Does nothing until a handler is installed.
void HandleSentMessages() {
  if (void (*handler)() = sentHandler.load()) handler();
}

}  // namespace detail

void SetWaitStrategy(std::shared_ptr<TWaitStrategy> strategy) {
  detail::CurrentThreadState().Strategy = std::move(strategy);
}

TWaitStrategy* CurrentWaitStrategy() { return detail::CurrentThreadState().Strategy.get(); }

int ThreadWakeDescriptor() { return detail::CurrentThreadState().Waker->Fd(); }

// The list belongs to the calling thread and needs no lock; ids come from one process-wide
// counter.
int AddWaitDescriptor(int fd, short events, TDescriptorHandler handler) {
  detail::TDescriptorEntry entry;
  entry.Id = detail::nextDescriptorId.fetch_add(1);
  entry.Fd = fd;
  entry.Events = events;
  entry.Handler = std::make_shared<TDescriptorHandler>(std::move(handler));
  detail::CurrentThreadState().Descriptors.push_back(entry);
  return entry.Id;
}

void SetWaitDescriptorEvents(int id, short events) {
  for (detail::TDescriptorEntry& d : detail::CurrentThreadState().Descriptors)
    if (d.Id == id) d.Events = events;
}

void RemoveWaitDescriptor(int id) {
  auto& list = detail::CurrentThreadState().Descriptors;
  list.erase(std::remove_if(list.begin(), list.end(), [id](const detail::TDescriptorEntry& d) { return d.Id == id; }),
             list.end());
}

uint32_t GetCurrentThreadId() { return detail::CurrentThreadState().Id; }

// A depth, not a flag, so an inner scope that ends leaves the outer one in force.
TNoCancel::TNoCancel() { ++detail::CurrentThreadState().NoCancelDepth; }

TNoCancel::~TNoCancel() { --detail::CurrentThreadState().NoCancelDepth; }

void Sleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    detail::TestCancel();
    sched_yield();
    return;
  }
  // The check never yields a result, so only the deadline, a stop or a failed wait ends the sleep.
  detail::WaitUntil(detail::TDeadline::After(milliseconds), false, [] { return std::optional<uint32_t>(); });
}

namespace clock {

int TestClockSleepers() {
  detail::TSleepers& s = detail::Sleepers();
  std::lock_guard<std::mutex> lock(s.Mutex);
  return detail::PendingTestSleepers();
}

bool WaitForTestClockSleepers(int count, int realTimeoutMs) {
  // Installed here too, so that a clock step is noticed even before any thread has slept with a
  // deadline.
  detail::EnsureClockHook();
  detail::TSleepers& s = detail::Sleepers();
  std::unique_lock<std::mutex> lock(s.Mutex);
  return s.Changed.wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                            [&] { return detail::PendingTestSleepers() >= count; });
}

}  // namespace clock
}  // namespace platform
