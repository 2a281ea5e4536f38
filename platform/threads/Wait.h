// How a thread of the layer waits: one poll() over the thread's wake
// descriptor (an eventfd written by posts, sends, signalled objects and the
// test clock), the descriptors registered for the thread, and a deadline on
// the clock seam. For the platform's own modules (sockets, the signal pipe,
// renderers, messages); the programs use Threads.h and Messages.h.
#pragma once
#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/threads/Threads.h"

namespace platform {

// The blocking call of a thread's waits. A thread that runs a foreign event
// loop (Qt's) installs its own, so its waits keep that loop going.
class TWaitStrategy {
 public:
  virtual ~TWaitStrategy() = default;
  // As poll(): blocks until one of fds is ready or timeoutMs has passed
  // (-1: no limit), fills in revents, returns the number ready or -1.
  // fds[0] is always the thread's wake descriptor.
  virtual int Wait(pollfd* fds, nfds_t count, int timeoutMs) = 0;
  // The loop's own pending work; ProcessMessages calls it.
  virtual void ProcessPending() {}
};

// For the calling thread; null restores plain poll().
void SetWaitStrategy(std::shared_ptr<TWaitStrategy> strategy);
TWaitStrategy* CurrentWaitStrategy();

// The calling thread's wake descriptor: readable whenever something for the
// thread arrived. A foreign loop watches it and then calls ProcessMessages.
int ThreadWakeDescriptor();

// Descriptors watched by every wait of the calling thread. The handler runs
// on that thread when poll() reports the descriptor; it must consume the
// readiness or clear the events (SetWaitDescriptorEvents(id, 0)), since a
// descriptor that stays ready would end every wait at once. Handlers are
// short (post a message, read a pipe) and never wait. A descriptor reported
// invalid (POLLNVAL) is passed to its handler once and then no longer polled.
using TDescriptorHandler = std::function<void(int fd, short revents)>;
int AddWaitDescriptor(int fd, short events, TDescriptorHandler handler);  // id > 0
void SetWaitDescriptorEvents(int id, short events);                      // 0: not polled
void RemoveWaitDescriptor(int id);

namespace detail {

// The eventfd that wakes one thread. Shared, so a poster can still write it
// while the thread ends.
class TWaker {
 public:
  TWaker();
  ~TWaker();
  TWaker(const TWaker&) = delete;
  TWaker& operator=(const TWaker&) = delete;
  int Fd() const { return fd_; }
  void Wake() const;
  void Drain() const;

 private:
  int fd_;
};

std::shared_ptr<TWaker> CurrentWaker();
// Runs at the end of the calling thread, after its last wait.
void AtThreadExit(std::function<void()> action);

// A point on the clock seam's time line, or never.
class TDeadline {
 public:
  static TDeadline After(uint32_t milliseconds);  // INFINITE: never
  bool Infinite() const { return infinite_; }
  bool Passed();
  int64_t At();
  int64_t Remaining();  // >= 0

 private:
  void Rebase();
  bool infinite_ = true;
  int64_t at_ = 0;
  int64_t lastRemaining_ = 0;
  uint64_t epoch_ = 0;
};

// One blocking pass: waits until the wake descriptor or a registered
// descriptor is ready or the deadline passes, then drains the wake and runs
// the handlers of the ready descriptors. A cancellation point. False when
// the thread cannot wait at all.
bool WaitPass(TDeadline& deadline);
// The same without blocking and without cancellation.
void PollNow();
// Acts on a pending TerminateThread (unless in a TNoCancel scope).
void TestCancel();
// A stop request is unwinding the calling thread.
bool ThreadStopping();

// The messages layer installs the handler of the calling thread's sent
// messages; waits that serve sent messages call it.
void SetSentMessageHandler(void (*handler)());
void HandleSentMessages();

// The wait loop every wait of the layer is made of. check() runs with no
// lock held and returns a result once the wait is satisfied. Whoever can
// satisfy it wakes the thread's waker after changing the state it reads.
template <class TCheck>
uint32_t WaitUntil(TDeadline deadline, bool handleSent, TCheck&& check) {
  TestCancel();
  for (;;) {
    if (handleSent) HandleSentMessages();
    if (std::optional<uint32_t> result = check()) return *result;
    if (deadline.Passed()) return WAIT_TIMEOUT;
    if (!WaitPass(deadline)) return WAIT_FAILED;
  }
}

// WaitForMultipleObjects with one more condition: when input() is true (and
// no object is signalled) the result is WAIT_OBJECT_0 + count.
uint32_t WaitForObjects(uint32_t count, const HANDLE* handles, bool waitAll,
                        uint32_t milliseconds, bool handleSent,
                        const std::function<bool()>* input);

}  // namespace detail
}  // namespace platform
