/*
 * Exercises the layer's window messages: posting, sending, pumping, quitting, and the waits that
 * serve sends or report input. A posted message stays queued until the window's own thread pumps,
 * while a send to another thread blocks its caller until that thread answers, the sender is
 * terminated or the target ends. Where the test thread owns the window, the procedure runs inside
 * the test's own pumping and waiting calls. Where the target has to be another thread,
 * TWindowThread keeps it parked until the test lets it go. Threads are put in order by promises,
 * joins and the wake descriptor, so a test can tell that a send is queued before it acts.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/messages/Messages.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Threads.h"
#include "platform/threads/Wait.h"

using namespace platform;

namespace {

constexpr uint32_t kRealBoundMs = 10000;
constexpr uint32_t WM_PING = WM_USER + 10;
constexpr uint32_t WM_ASK = WM_USER + 11;
constexpr uint32_t WM_STOP = WM_USER + 12;

// True once fd becomes readable within the real-time bound; leaves it as it is.
bool BecomesReadable(int fd) {
  // With one descriptor poll returns 1 when it is ready, 0 on time-out and -1 on failure, so the
  // comparison turns both of the latter into false.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(kRealBoundMs)) == 1;
}

// A layer thread with one hidden window. It creates the window, reports its
// handle and wake descriptor, then blocks outside the layer until told to
// go on (so nothing drains its wake), and then runs its message loop.
class TWindowThread {
 public:
  // The thread is started in the body because its lambda uses go_ and runLoop_, which are declared
  // after thread_ and would not yet exist in an initialiser for it. The lambda also refers to the
  // local promise ready, so the constructor must not return before the value has arrived.
  explicit TWindowThread(TWindow::TWindowProc proc) {
    std::promise<std::pair<HWND, int>> ready;
    thread_ = CreateThread([this, proc, &ready] {
      TWindow window([proc](uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
        // The quit has to be posted from the thread whose loop is to end, hence a message instead
        // of a direct call by the test. Its WPARAM becomes the loop's result and so the thread's
        // exit code.
        if (msg == WM_STOP) {
          PostQuitMessage(static_cast<int>(w));
          return 0;
        }
        return proc(msg, w, l);
      });
      ready.set_value({window.Handle(), ThreadWakeDescriptor()});
      go_.get_future().wait();
      if (runLoop_) return static_cast<uint32_t>(RunMessageLoop());
      return 0u;
    });
    auto info = ready.get_future().get();
    window_ = info.first;
    wakeFd_ = info.second;
  }
  ~TWindowThread() {
    // A thread still parked on go_ would never end, and the wait below would run to its bound.
    // After Release(true) the test itself must send or post WM_STOP for the same reason.
    if (!released_) Release(false);
    WaitForSingleObject(thread_, kRealBoundMs);
    CloseHandle(thread_);
  }
  // May be called once, as a second set_value on the same promise throws; released_ keeps the
  // destructor from doing that. runLoop_ is a plain bool, so it must be written before set_value,
  // which publishes it to the waiting thread.
  void Release(bool runLoop) {
    runLoop_ = runLoop;
    released_ = true;
    go_.set_value();
  }
  HWND Window() const { return window_; }
  int WakeFd() const { return wakeFd_; }
  HANDLE Thread() const { return thread_; }

 private:
  HANDLE thread_ = nullptr;
  HWND window_ = nullptr;
  int wakeFd_ = -1;
  std::promise<void> go_;
  bool runLoop_ = false;
  bool released_ = false;
};

}  // namespace

TEST(Messages, PostedMessagesArriveInOrderOnTheWindowsThreadOnlyWhenItPumps) {
  std::vector<WPARAM> seen;
  std::vector<uint32_t> threads;
  TWindow window([&](uint32_t msg, WPARAM w, LPARAM) -> LRESULT {
    if (msg == WM_PING) {
      seen.push_back(w);
      threads.push_back(GetCurrentThreadId());
    }
    return 0;
  });
  std::thread poster([&] {
    for (WPARAM i = 1; i <= 3; ++i) EXPECT_TRUE(PostMessage(window.Handle(), WM_PING, i));
  });
  // All three posts are finished here, so an empty list on the next line means that posting alone
  // does not run the procedure.
  poster.join();
  EXPECT_TRUE(seen.empty());
  ProcessMessages();
  EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2, 3}));
  EXPECT_EQ(threads, std::vector<uint32_t>(3, GetCurrentThreadId()));
  EXPECT_FALSE(WaitForMessage(0));
}

TEST(Messages, ProcessMessagesHandlesOnlyWhatWasPendingWhenCalled) {
  int handled = 0;
  HWND self = nullptr;
  TWindow window([&](uint32_t msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_PING) {
      ++handled;
      // A pump that ran until the queue was empty would never return with this procedure. Each
      // call handles one message and leaves its successor: 1, then 2, then a third for
      // PeekMessage.
      PostMessage(self, WM_PING);  // always one more
    }
    return 0;
  });
  self = window.Handle();
  PostMessage(self, WM_PING);
  ProcessMessages();
  EXPECT_EQ(handled, 1);
  ProcessMessages();
  EXPECT_EQ(handled, 2);
  TMessage m;
  // Passing true removes the message without dispatching it, so the procedure posts no successor
  // and the second peek finds nothing.
  EXPECT_TRUE(PeekMessage(m, true));
  EXPECT_EQ(m.Msg, WM_PING);
  EXPECT_FALSE(PeekMessage(m, true));
}

TEST(Messages, MessagesForADestroyedWindowAreDroppedAndPostsToItFail) {
  int handled = 0;
  HWND gone;
  {
    TWindow window([&](uint32_t, WPARAM, LPARAM) -> LRESULT { return ++handled; });
    gone = window.Handle();
    // Accepted while the window lives and left queued past its end, so that ProcessMessages below
    // has a stale message to drop.
    EXPECT_TRUE(PostMessage(gone, WM_PING));
    EXPECT_TRUE(IsWindow(gone));
  }
  EXPECT_FALSE(IsWindow(gone));
  EXPECT_FALSE(PostMessage(gone, WM_PING));
  EXPECT_EQ(SendMessage(gone, WM_PING), 0);
  ProcessMessages();
  EXPECT_EQ(handled, 0);
}

TEST(Messages, SendToOwnThreadCallsTheProcedureDirectly) {
  // For 4 and 2 the answer is 4 * 10 + 2 = 42, and it comes although this thread never pumps.
  TWindow window([](uint32_t msg, WPARAM w, LPARAM l) -> LRESULT { return msg == WM_ASK ? w * 10 + l : 0; });
  EXPECT_EQ(SendMessage(window.Handle(), WM_ASK, 4, 2), 42);
}

TEST(Messages, SendToAThreadInsideItsOwnSendIsHandledInThatNestedWait) {
  // The worker sends to our window; while we handle it we send back to the
  // worker's window, which is blocked in its send: it must serve ours there.
  std::atomic<uint32_t> answeredOn{0};
  HWND workerWindow = nullptr;
  TWindow mine([&](uint32_t msg, WPARAM w, LPARAM) -> LRESULT {
    if (msg != WM_ASK) return 0;
    // With w = 20 the worker's window answers 40 and this returns 41, which is what the worker's
    // own send yields.
    return SendMessage(workerWindow, WM_PING, w) + 1;
  });
  std::promise<HWND> created;
  std::promise<LRESULT> outcome;
  HANDLE worker = CreateThread([&] {
    TWindow window([&](uint32_t msg, WPARAM w, LPARAM) -> LRESULT {
      if (msg != WM_PING) return 0;
      answeredOn = GetCurrentThreadId();
      return static_cast<LRESULT>(w * 2);
    });
    created.set_value(window.Handle());
    outcome.set_value(SendMessage(mine.Handle(), WM_ASK, 20));
    return GetCurrentThreadId();
  });
  // The worker may already be sending by now, but the procedure that reads workerWindow runs on
  // this thread, and not before the waits below.
  workerWindow = created.get_future().get();
  auto result = outcome.get_future();
  // Serve the worker's send from a wait, as the window's thread does.
  for (int round = 0; round < 100 && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++round)
    WaitForMessage(100);
  // Checked before get(), which would block without limit if the rounds, about ten seconds in all,
  // had run out.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), 41);
  ASSERT_EQ(WaitForSingleObject(worker, kRealBoundMs), WAIT_OBJECT_0);
  uint32_t workerId = 0;
  GetExitCodeThread(worker, workerId);
  EXPECT_EQ(answeredOn.load(), workerId);
  CloseHandle(worker);
}

TEST(Messages, AWaitThatServesSentMessagesHandlesThemButAPlainWaitDoesNot) {
  std::atomic<int> handled{0};
  TWindow window([&](uint32_t msg, WPARAM, LPARAM) -> LRESULT { return msg == WM_PING ? ++handled : 0; });
  HANDLE never = CreateEvent(true, false);
  auto sender = std::async(std::launch::async, [&] { return SendMessage(window.Handle(), WM_PING); });
  ASSERT_TRUE(BecomesReadable(ThreadWakeDescriptor()));  // the send has been queued
  // The event is never set, so this wait can end by time-out alone; the queued send must still be
  // unhandled after it. The loop below passes true as third argument, which makes the same wait
  // serve sends.
  EXPECT_EQ(WaitForSingleObject(never, 20), WAIT_TIMEOUT);
  EXPECT_EQ(handled, 0);
  for (int round = 0; round < 100 && sender.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++round)
    WaitForSingleObject(never, 100, true);
  EXPECT_EQ(sender.get(), 1);
  EXPECT_EQ(handled, 1);
  CloseHandle(never);
}

TEST(Messages, ACancelledSendIsWithdrawnBeforeTheTargetTakesIt) {
  std::atomic<int> pings{0}, asks{0};
  TWindowThread target([&](uint32_t msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_PING) ++pings;
    if (msg == WM_ASK) ++asks;
    return 5;
  });
  std::atomic<bool> unwound{false};
  HANDLE sender = CreateThread([&] {
    // Its destructor sets the flag, which shows that terminating the thread unwinds its stack, the
    // blocked SendMessage included.
    struct TOnUnwind {
      std::atomic<bool>& Flag;
      ~TOnUnwind() { Flag = true; }
    } onUnwind{unwound};
    SendMessage(target.Window(), WM_PING);
    return 0u;
  });
  ASSERT_TRUE(BecomesReadable(target.WakeFd())) << "the send reached the target's queue";
  EXPECT_TRUE(TerminateThread(sender, 3));
  // The sender must be gone before the target is released, or the target could take the ping while
  // it is still queued.
  ASSERT_EQ(WaitForSingleObject(sender, kRealBoundMs), WAIT_OBJECT_0);
  EXPECT_TRUE(unwound);
  target.Release(true);
  // A send that is not withdrawn is handled, so the one above would be too.
  EXPECT_EQ(SendMessage(target.Window(), WM_ASK), 5);
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(pings, 0);
  SendMessage(target.Window(), WM_STOP, 0);
  CloseHandle(sender);
}

TEST(Messages, ASenderIsReleasedWhenTheTargetThreadEndsWithoutHandlingIt) {
  std::atomic<int> handled{0};
  TWindowThread target([&](uint32_t, WPARAM, LPARAM) -> LRESULT { return ++handled; });
  auto sender = std::async(std::launch::async, [&] { return SendMessage(target.Window(), WM_PING); });
  // Makes sure the send is already queued, so the test covers a sender left waiting and not a send
  // refused because the thread had ended.
  ASSERT_TRUE(BecomesReadable(target.WakeFd()));
  target.Release(false);  // the thread ends without pumping
  EXPECT_EQ(sender.get(), 0);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(WaitForSingleObject(target.Thread(), kRealBoundMs), WAIT_OBJECT_0);
  EXPECT_FALSE(PostMessage(target.Window(), WM_PING));
}

TEST(Messages, MessageLoopRunsUntilQuitAndReturnsItsCode) {
  std::atomic<int> handled{0};
  TWindowThread target([&](uint32_t msg, WPARAM, LPARAM) -> LRESULT { return msg == WM_PING ? ++handled : 0; });
  target.Release(true);
  for (int i = 0; i < 3; ++i) PostMessage(target.Window(), WM_PING);
  // Posted last, so the three pings are handled before the quit. The 17 passes through
  // PostQuitMessage and RunMessageLoop to the exit code.
  PostMessage(target.Window(), WM_STOP, 17);
  ASSERT_EQ(WaitForSingleObject(target.Thread(), kRealBoundMs), WAIT_OBJECT_0);
  uint32_t code = 0;
  GetExitCodeThread(target.Thread(), code);
  EXPECT_EQ(code, 17u);
  EXPECT_EQ(handled, 3);
}

TEST(Messages, RegisteredDescriptorEventsWakeAPumpingWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> lines;
  TWindow window([&](uint32_t msg, WPARAM, LPARAM l) -> LRESULT {
    if (msg == WM_PING) lines.push_back(std::string(1, static_cast<char>(l)));
    return 0;
  });
  // The callback has to read the byte, since poll keeps reporting the descriptor while data
  // remains in the pipe. The character travels on as the LPARAM of a posted message.
  const int id = AddWaitDescriptor(fds[0], POLLIN, [&](int fd, short) {
    char c;
    if (read(fd, &c, 1) == 1) PostMessage(window.Handle(), WM_PING, 0, c);
  });
  std::thread writer([&] { EXPECT_EQ(write(fds[1], "x", 1), 1); });
  EXPECT_TRUE(WaitForMessage(kRealBoundMs));
  writer.join();
  ProcessMessages();
  EXPECT_EQ(lines, std::vector<std::string>{"x"});
  // Unregistered before the close, so the layer is not left polling a closed or reused descriptor
  // number.
  RemoveWaitDescriptor(id);
  close(fds[0]);
  close(fds[1]);
}

TEST(Messages, MsgWaitEndsForAnObjectOrForPostedInput) {
  TWindow window;
  HANDLE e = CreateEvent(false, false);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, false, 0), WAIT_TIMEOUT);
  PostMessage(window.Handle(), WM_PING);
  // Input is reported as the index after the last handle, here 0 + 1. The message stays queued, so
  // the next wait finds both it and the event ready and must name the event.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, false, INFINITE), WAIT_OBJECT_0 + 1);
  SetEvent(e);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, false, INFINITE), WAIT_OBJECT_0);
  ProcessMessages();
  CloseHandle(e);
}

TEST(Messages, PumpingRoundsFollowTheTestClock) {
  clock::UseTestClock({2026, 3, 1, 12, 0, 0, 0});
  auto rounds = std::async(std::launch::async, [] {
    TWindow own;
    int n = 0;
    for (; n < 500; ++n) PumpMessages(10);
    return n;
  });
  for (int i = 0; i < 500; ++i) {
    // Each step waits until the other thread sleeps on the clock, so one step of 10 pairs with one
    // round of 10; 500 rounds pass 5000 ms of test time.
    ASSERT_TRUE(clock::WaitForTestClockSleepers(1));
    clock::StepTestClock(10);
  }
  EXPECT_EQ(rounds.get(), 500);
  clock::UseRealClock();
}

TEST(Messages, RegisteredNamesShareOneProcessWideNumberFrom0xC000) {
  const uint32_t dial = RegisterWindowMessage("RASDIALEVENT");
  EXPECT_GE(dial, 0xC000u);
  EXPECT_LE(dial, 0xFFFFu);
  // Letter case does not matter here, unlike in the caption search of FindWindow.
  EXPECT_EQ(RegisterWindowMessage("rasdialevent"), dial);
  EXPECT_EQ(std::async(std::launch::async, [] { return RegisterWindowMessage("RASDIALEVENT"); }).get(), dial);
  const uint32_t other = RegisterWindowMessage("NetferryOther");
  EXPECT_GE(other, 0xC000u);
  EXPECT_NE(other, dial);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

TEST(Messages, FindWindowMatchesTopLevelCaptionsExactlyAndMinimiseCommandsSetTheFlag) {
  TWindow hidden;
  EXPECT_EQ(FindWindow(""), nullptr) << "hidden windows are not top-level";
  std::promise<HWND> created;
  std::atomic<bool> stop{false};
  // The window lives on another thread, which serves sends while it waits.
  std::thread owner([&] {
    TWindow connected("Connected to Provider", nullptr);
    created.set_value(connected.Handle());
    // Never set; the owner's wait on it ends every 50 ms to look at stop, and serves the sends
    // below meanwhile.
    HANDLE never = CreateEvent(true, false);
    while (!stop) WaitForSingleObject(never, 50, true);
    CloseHandle(never);
  });
  HWND w = created.get_future().get();
  EXPECT_EQ(FindWindow("Connected to Provider"), w);
  EXPECT_EQ(FindWindow("connected to provider"), nullptr);
  EXPECT_EQ(FindWindow("Connected to"), nullptr);
  EXPECT_EQ(GetWindowText(w), "Connected to Provider");
  EXPECT_FALSE(IsIconic(w));
  // The send returns after the owner has handled it, so the flag can be checked at once.
  SendMessage(w, WM_SYSCOMMAND, SC_MINIMIZE);
  EXPECT_TRUE(IsIconic(w));
  SendMessage(w, WM_SYSCOMMAND, SC_RESTORE);
  EXPECT_FALSE(IsIconic(w));
  stop = true;
  // The window is a local of the owner's function, so after the join it is destroyed and its
  // caption must no longer be found.
  owner.join();
  EXPECT_EQ(FindWindow("Connected to Provider"), nullptr);
}
