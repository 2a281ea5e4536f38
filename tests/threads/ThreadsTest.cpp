/*
 * Pins down the waiting and threading layer: waits on descriptors, events, mutexes and threads,
 * and how threads start, stop and size their stacks. Tests on the test clock first wait until a
 * sleeper is listed and only then step the time, because a step taken earlier would pass before
 * the sleeper had set its deadline. Tests on the real clock put a long bound on waits that should
 * succeed and a short one on waits that should time out. Thread exit codes carry results back to
 * the test.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/threads/Clock.h"
#include "platform/threads/Threads.h"
#include "platform/threads/Wait.h"

using namespace platform;

namespace {

// Every test that uses the test clock leaves the real one behind.
class TestClockTest : public ::testing::Test {
 protected:
  void SetUp() override { clock::UseTestClock({2026, 3, 1, 12, 0, 0, 0}); }
  void TearDown() override { clock::UseRealClock(); }
};

// Bounded in real time, so a broken wake fails the test instead of hanging it.
constexpr uint32_t kRealBoundMs = 10000;

// Owns both ends and closes them at scope end. A test that registers an end removes the
// registration before that.
struct TPipe {
  int Read = -1, Write = -1;
  TPipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Read = fds[0];
    Write = fds[1];
  }
  ~TPipe() {
    if (Read >= 0) close(Read);
    if (Write >= 0) close(Write);
  }
};

}  // namespace

TEST(Wait, RegisteredPipeWakesAWaitAndItsHandlerRunsOnTheWaitingThread) {
  TPipe p;
  HANDLE done = CreateEvent(true, false);
  std::string received;
  uint32_t handlerThread = 0;
  // The handler empties the pipe before it signals done; unread bytes would keep the descriptor
  // readable and bring further calls. It writes received without a lock because it runs on this
  // thread, as the thread id check confirms.
  const int id = AddWaitDescriptor(p.Read, POLLIN, [&](int fd, short revents) {
    char buffer[16];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    handlerThread = GetCurrentThreadId();
    if (revents & POLLIN) SetEvent(done);
  });
  // Nothing written yet: the wait ends by its time-out.
  EXPECT_EQ(WaitForSingleObject(done, 20), WAIT_TIMEOUT);
  std::thread writer([&] { EXPECT_EQ(write(p.Write, "ping", 4), 4); });
  EXPECT_EQ(WaitForSingleObject(done, kRealBoundMs), WAIT_OBJECT_0);
  writer.join();
  EXPECT_EQ(received, "ping");
  EXPECT_EQ(handlerThread, GetCurrentThreadId());
  RemoveWaitDescriptor(id);
  CloseHandle(done);
}

TEST(Wait, ADescriptorThatTurnsInvalidIsReportedOnceAndNoLongerPolled) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int calls = 0;
  short seen = 0;
  const int id = AddWaitDescriptor(fds[0], POLLIN, [&](int, short revents) {
    ++calls;
    seen = revents;
  });
  // The descriptor is closed while still registered, which makes poll report POLLNVAL. That flag
  // comes without being asked for, so registering for POLLIN alone is enough to see it.
  close(fds[0]);
  close(fds[1]);
  // Were it polled again, every pass would end at once and call the handler.
  Sleep(30);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen & POLLNVAL);
  RemoveWaitDescriptor(id);
}

TEST(Events, AutoResetReleasesOneWaitManualResetStaysSignalled) {
  struct Case { bool manual; uint32_t second; };
  for (const Case& c : {Case{false, WAIT_TIMEOUT}, Case{true, WAIT_OBJECT_0}}) {
    HANDLE e = CreateEvent(c.manual, false);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    // With an auto-reset event the wait before this one used up the signal, so this one times out.
    // A manual-reset event stays signalled until ResetEvent.
    EXPECT_EQ(WaitForSingleObject(e, 0), c.second) << "manual " << c.manual;
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
  }
}

TEST(Events, SetEventWakesAnotherThreadsWait) {
  HANDLE e = CreateEvent(false, false);
  // The thread may reach its wait before or after SetEvent; the event keeps its signal until a
  // wait takes it, so both orders end with 7. The 1 marks a wait that ended in another way.
  HANDLE t = CreateThread([e] { return WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0 ? 7u : 1u; });
  ASSERT_NE(t, nullptr);
  SetEvent(e);
  ASSERT_EQ(WaitForSingleObject(t, kRealBoundMs), WAIT_OBJECT_0);
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, code));
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
  CloseHandle(e);
}

TEST(Handles, StaleAndMissingHandlesFailInsteadOfWaiting) {
  HANDLE e = CreateEvent(true, true);
  HANDLE copy = DuplicateHandle(e);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));
  // The event was created signalled, so a handle still accepted would give WAIT_OBJECT_0.
  // WAIT_FAILED shows that the closed handle itself is refused, even with no time limit.
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);  // the object lives on through its copy
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, true, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(e));
  CloseHandle(copy);
}

TEST_F(TestClockTest, MutexTimedWaitEndsWhenTheClockPassesItsDeadline) {
  HANDLE m = CreateMutex(true);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // the owner takes it again
  // std::launch::async forces a second thread. A deferred call would run inside get() on this
  // thread, which owns the mutex, and would take it at once instead of waiting.
  auto timedOut = std::async(std::launch::async, [m] { return WaitForSingleObject(m, 5000); });
  ASSERT_TRUE(clock::WaitForTestClockSleepers(1));
  clock::StepTestClock(4999);
  ASSERT_TRUE(clock::WaitForTestClockSleepers(1));  // one millisecond short: still asleep
  clock::StepTestClock(1);
  EXPECT_EQ(timedOut.get(), WAIT_TIMEOUT);

  EXPECT_FALSE(std::async(std::launch::async, [m] { return ReleaseMutex(m); }).get()) << "only the owner releases";
  // Creation took the mutex once and the zero wait took it again, so two releases free it and a
  // third has nothing to release.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  auto taken = std::async(std::launch::async, [m] {
    const uint32_t r = WaitForSingleObject(m, 0);
    ReleaseMutex(m);
    return r;
  });
  EXPECT_EQ(taken.get(), WAIT_OBJECT_0);
  CloseHandle(m);
}

TEST(Mutex, AMutexWhoseOwnerEndsIsHandedOnAsAbandoned) {
  HANDLE m = CreateMutex(false);
  HANDLE t = CreateThread([m] { return WaitForSingleObject(m, INFINITE); });
  ASSERT_EQ(WaitForSingleObject(t, kRealBoundMs), WAIT_OBJECT_0);
  // The ended thread never released the mutex. The first wait reports that and still takes
  // ownership; the second adds to the count, which is why two releases follow.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // ours now, taken again
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(t);
  CloseHandle(m);
}

TEST_F(TestClockTest, WaitForSeveralThreadsTimesOutThenReportsAllOrTheFirstEnded) {
  HANDLE go[3], threads[3];
  for (int i = 0; i < 3; ++i) {
    go[i] = CreateEvent(true, false);
    // Each thread captures its own copy of the handle, so it does not depend on the loop variable
    // after the loop has moved on.
    HANDLE mine = go[i];
    threads[i] = CreateThread([mine] { return WaitForSingleObject(mine, INFINITE); });
    ASSERT_NE(threads[i], nullptr);
  }
  auto all = std::async(std::launch::async, [&threads] { return WaitForMultipleObjects(3, threads, true, 1000); });
  ASSERT_TRUE(clock::WaitForTestClockSleepers(1));
  clock::StepTestClock(1000);
  EXPECT_EQ(all.get(), WAIT_TIMEOUT);

  SetEvent(go[2]);
  // Only the thread at index 2 can have ended, and a wait for any one adds that index to
  // WAIT_OBJECT_0. The wait for all below returns plain WAIT_OBJECT_0.
  EXPECT_EQ(WaitForMultipleObjects(3, threads, false, INFINITE), WAIT_OBJECT_0 + 2);
  SetEvent(go[0]);
  SetEvent(go[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, threads, true, INFINITE), WAIT_OBJECT_0);
  for (int i = 0; i < 3; ++i) {
    CloseHandle(threads[i]);
    CloseHandle(go[i]);
  }
}

TEST(Threads, StackSizesBelowTheMinimumMeanTheDefaultLargerAreRoundedToPages) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t minimum = static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN));
  struct Case { std::size_t requested, expected; };
  // An expected 0 stands for the default size. With 4096-byte pages the last case gives (100001 +
  // 4095) / 4096 = 25 whole pages, which is 102400 bytes.
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{minimum - 1, 0}, Case{minimum, minimum},
                        Case{100001, (100001 + page - 1) / page * page}}) {
    EXPECT_EQ(EffectiveStackSize(c.requested), c.expected) << c.requested;
  }
  for (std::size_t requested : {std::size_t{1}, std::size_t{1 << 20}}) {
    std::size_t actual = 0;
    HANDLE t = CreateThread(
        [&actual] {
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, &actual);
          pthread_attr_destroy(&attr);
          return 0u;
        },
        requested);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kRealBoundMs), WAIT_OBJECT_0);
    // The request for 1 byte falls back to the default, so it is held only to the check against
    // the minimum. The request for 1 MiB must also be met in full.
    if (requested > minimum) {
      EXPECT_GE(actual, requested);
    }
    EXPECT_GT(actual, minimum) << "a stack of " << requested << " runs on a usable stack";
    CloseHandle(t);
  }
}

TEST(Threads, CreatedSuspendedRunsOnlyOnceResumed) {
  std::atomic<bool> ran{false};
  uint32_t id = 0;
  HANDLE t = CreateThread(
      [&ran] {
        ran = true;
        return 42u;
      },
      0, CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  EXPECT_FALSE(ran);
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // ResumeThread returns the suspend count from before the call: 1 for the thread that has not
  // started, and 0 below, once it has nothing left to resume.
  EXPECT_EQ(ResumeThread(t), 1u);
  ASSERT_EQ(WaitForSingleObject(t, kRealBoundMs), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(GetExitCodeThread(t, code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(ResumeThread(t), 0u);
  CloseHandle(t);
}

TEST(Threads, TerminateStopsAThreadOnlyAtItsNextWaitOutsideNoCancel) {
  std::mutex plain;  // not a wait of the layer: a stop request does not act there
  plain.lock();
  HANDLE release = CreateEvent(true, false);
  std::atomic<int> stage{0};
  std::atomic<bool> unwound{false};
  HANDLE t = CreateThread([&] {
    // Its destructor shows that a stop unwinds the thread's stack, so local objects are still
    // cleaned up.
    struct TOnUnwind {
      std::atomic<bool>& Flag;
      ~TOnUnwind() { Flag = true; }
    } onUnwind{unwound};
    plain.lock();
    plain.unlock();
    stage = 1;
    {
      TNoCancel noCancel;
      WaitForSingleObject(release, INFINITE);
    }
    stage = 2;
    try {
      Sleep(INFINITE);
    } catch (...) {
      stage = 3;  // sees the stop, must pass it on
      throw;
    }
    stage = 4;
    return 0u;
  });
  ASSERT_NE(t, nullptr);
  // The thread is blocked on plain or has yet to reach it, so the stop request is pending before
  // its first wait in the layer. Stage 3 then shows that the TNoCancel wait ran to its end and
  // that the Sleep after it took the stop.
  EXPECT_TRUE(TerminateThread(t, 99));
  plain.unlock();
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT) << "held in its TNoCancel wait";
  SetEvent(release);
  ASSERT_EQ(WaitForSingleObject(t, kRealBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(stage, 3);
  EXPECT_TRUE(unwound);
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, code));
  EXPECT_EQ(code, 99u);
  CloseHandle(t);
  CloseHandle(release);
}

TEST(Threads, FaultSeamFailsTheChosenCreations) {
  // With 1, 1 the first creation goes through, the second returns null and the third works again.
  platform::testing::FailThreadCreations(1, 1);
  HANDLE first = CreateThread([] { return 0u; });
  HANDLE second = CreateThread([] { return 0u; });
  HANDLE third = CreateThread([] { return 0u; });
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  for (HANDLE h : {first, third}) {
    EXPECT_EQ(WaitForSingleObject(h, kRealBoundMs), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

TEST_F(TestClockTest, ASixtyOneSecondSleepLoopRunsAsFastAsTheTestStepsIt) {
  std::atomic<int> rounds{0};
  const int64_t start = clock::SteadyMs();
  HANDLE worker = CreateThread([&rounds] {
    for (int i = 0; i < 61; ++i) {
      Sleep(1000);
      ++rounds;
    }
    return 0u;
  });
  ASSERT_NE(worker, nullptr);
  for (int i = 0; i < 61; ++i) {
    ASSERT_TRUE(clock::WaitForTestClockSleepers(1)) << "round " << i;
    // The worker raises rounds before it sleeps again, so once it is listed as a sleeper the count
    // is settled. Each round steps 999 + 1 ms, and 61 rounds make the 61000 ms checked at the end.
    EXPECT_EQ(rounds, i);
    clock::StepTestClock(999);
    // The step wakes the worker to look at its deadline; not yet due, it
    // sleeps again (between the two it is briefly listed as no sleeper).
    ASSERT_TRUE(clock::WaitForTestClockSleepers(1)) << "not yet due, round " << i;
    EXPECT_EQ(rounds, i) << "not yet due";
    clock::StepTestClock(1);
  }
  ASSERT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(rounds, 61);
  EXPECT_EQ(clock::SteadyMs() - start, 61000);
  EXPECT_EQ(clock::TestClockSleepers(), 0);
  CloseHandle(worker);
}
