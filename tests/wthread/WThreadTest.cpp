/*
 * Tests TWinThread, which runs ThreadProc on worker threads and hands their results back to the
 * thread that owns the window. Spawn starts a worker with a caller's pointer, here usually a TJob;
 * its end, its exceptions and its SafeExec calls then arrive as callbacks on the window's thread,
 * and only while that thread serves messages. The tests therefore pump until a callback has left
 * its mark, and hold workers back with events to fix the order of things. Other cases cover
 * stopping workers, destroying the component, failed spawns and waits timed by a test clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "netferry/wthread/WThread.h"
#include "platform/messages/Messages.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Threads.h"

using namespace platform;

namespace {

constexpr uint32_t WM_PROBE = WM_USER + 50;

// Pumps the window's thread (this one) in rounds of up to 100 ms until done
// holds; at most about ten seconds.
bool PumpUntil(const std::function<bool()>& done) {
  for (int round = 0; round < 100; ++round) {
    if (done()) return true;
    PumpMessages(100);
  }
  // Looks once more, since the last round may have delivered what was awaited.
  return done();
}

// What a test passes to Spawn: an id to recognise in reports and an event that starts unsignalled
// and holds the worker until the test sets it. Workers and reports reach it through a raw pointer,
// so it must live until both are done with it. Some tests use one merely for its event.
struct TJob {
  int Id = 0;
  HANDLE Go = CreateEvent(true, false);
  ~TJob() { CloseHandle(Go); }
};

// Needs a Param that points to a TJob; a worker spawned with null must not get here.
int JobId(const TWinThreadParam& info) { return static_cast<TJob*>(info.Param)->Id; }

class WThreadTest : public ::testing::Test {
 protected:
  // Both switches are global, so they are reset even when an assertion ended the test early.
  void TearDown() override {
    platform::testing::FailThreadCreations(0);
    clock::UseRealClock();
  }

  // Every report as it arrives on the window's thread.
  void Record(TWinThread& component) {
    // Pushes without a lock, which is sound as long as reports come on the window's thread;
    // reportThreads lets a test check just that. It replaces a ThreadTerminate set earlier, and
    // the fixture must outlive the component.
    component.ThreadTerminate = [this](TWinThread*, const TWinThreadParam& info) {
      reportThreads.push_back(GetCurrentThreadId());
      ended.push_back(JobId(info));
      return 0;
    };
  }

  std::vector<int> ended;
  std::vector<uint32_t> reportThreads;
};

}  // namespace

TEST_F(WThreadTest, SpawnWithoutThreadProcReturnsNullAndStartsNothing) {
  TWinThread component;
  Record(component);
  EXPECT_EQ(component.Spawn(nullptr), nullptr);
  EXPECT_EQ(component.WaitForThreads(0), WAIT_OBJECT_0);
  ProcessMessages();
  EXPECT_TRUE(ended.empty());
}

TEST_F(WThreadTest, StackSizeOneSpawnsNormallyAndTheEndIsReportedOnTheWindowsThread) {
  TWinThread component;
  component.StackSize = 1;
  TJob job;
  job.Id = 1;
  // Written by the worker and read only after its end was reported, so the two threads do not
  // touch it at the same time.
  TWinThreadParam seen;
  std::atomic<uint32_t> workerThread{0};
  component.ThreadProc = [&](TWinThread* sender, const TWinThreadParam& info) {
    EXPECT_EQ(sender, &component);
    seen = info;
    workerThread = GetCurrentThreadId();
    return 0;
  };
  TWinThreadParam reported;
  component.ThreadTerminate = [&](TWinThread*, const TWinThreadParam& info) {
    reported = info;
    ended.push_back(JobId(info));
    reportThreads.push_back(GetCurrentThreadId());
    return 0;
  };
  HANDLE worker = component.Spawn(&job);
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !ended.empty(); }));
  EXPECT_EQ(seen.Owner, &component);
  EXPECT_EQ(seen.Param, &job);
  // The worker sees the same handle that Spawn returned to the caller.
  EXPECT_EQ(seen.Handle, worker);
  EXPECT_EQ(reported.Param, &job);
  EXPECT_EQ(reported.Handle, worker);
  EXPECT_NE(workerThread.load(), GetCurrentThreadId());
  EXPECT_EQ(reportThreads, std::vector<uint32_t>{GetCurrentThreadId()});
  EXPECT_EQ(component.WaitForThreads(), WAIT_OBJECT_0);
}

TEST_F(WThreadTest, TwoQuickSpawnsAreReportedOnceEachInTheOrderTheWorkersEnd) {
  TWinThread component;
  Record(component);
  component.ThreadProc = [](TWinThread*, const TWinThreadParam& info) {
    return static_cast<int32_t>(WaitForSingleObject(static_cast<TJob*>(info.Param)->Go, INFINITE));
  };
  TJob first, second;
  first.Id = 1;
  second.Id = 2;
  ASSERT_NE(component.Spawn(&first), nullptr);
  ASSERT_NE(component.Spawn(&second), nullptr);
  // The second worker is let go first, and the first only after that end was reported. The order
  // 2, 1 thus follows the ends and not the spawns.
  SetEvent(second.Go);
  ASSERT_TRUE(PumpUntil([&] { return ended.size() == 1; }));
  SetEvent(first.Go);
  ASSERT_TRUE(PumpUntil([&] { return ended.size() == 2; }));
  EXPECT_EQ(component.WaitForThreads(), WAIT_OBJECT_0);
  // Gives a surplus report the chance to arrive before the list is compared.
  PumpMessages(20);
  EXPECT_EQ(ended, (std::vector<int>{2, 1}));
  EXPECT_EQ(reportThreads, std::vector<uint32_t>(2, GetCurrentThreadId()));
}

TEST_F(WThreadTest, AnExceptionInAWorkerIsReportedThenItsEndFollows) {
  struct Case {
    std::function<void()> raise;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[] { throw 42; }, "Unknown exception"},
  };
  const uint32_t windowThread = GetCurrentThreadId();
  for (const Case& c : cases) {
    TWinThread component;
    std::vector<std::string> log;
    TJob job;
    job.Id = 7;
    component.ThreadProc = [&](TWinThread*, const TWinThreadParam&) -> int32_t {
      c.raise();
      return 0;
    };
    component.ThreadException = [&](TWinThread* sender, const TWinThreadInfo& info, const std::exception& e) {
      EXPECT_EQ(sender, &component);
      EXPECT_EQ(info.Param, &job);
      EXPECT_TRUE(info.HoldUntilReleased) << "the worker's own record";
      log.push_back(std::string("exception ") + e.what() + " on " +
                    (GetCurrentThreadId() == windowThread ? "window" : "other"));
    };
    component.ThreadTerminate = [&](TWinThread*, const TWinThreadParam& info) {
      log.push_back("ended " + std::to_string(JobId(info)));
      return 0;
    };
    ASSERT_NE(component.Spawn(&job), nullptr);
    // Two entries are awaited because the exception does not replace the end report; it comes
    // before it.
    ASSERT_TRUE(PumpUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log, (std::vector<std::string>{"exception " + c.text + " on window", "ended 7"}));
  }
}

TEST_F(WThreadTest, KillThreadsInsideThreadTerminateStopsAWaitingWorkerWithoutReportingIt) {
  TWinThread component;
  TJob quick, looping, started;
  quick.Id = 1;
  looping.Id = 2;
  std::atomic<bool> unwound{false};
  std::atomic<int> passes{0};
  component.ThreadProc = [&](TWinThread*, const TWinThreadParam& info) -> int32_t {
    if (JobId(info) == 1) return 0;
    // Its destructor runs only if the worker's stack is unwound, which shows that the stop leaves
    // ThreadProc through its destructors instead of cutting the thread off.
    struct TOnUnwind {
      std::atomic<bool>& Flag;
      ~TOnUnwind() { Flag = true; }
    } onUnwind{unwound};
    // Signalled after onUnwind exists, so the kill cannot come before there is something to
    // unwind.
    SetEvent(started.Go);
    for (;;) {
      // The wait is where a stop request takes hold; with its 10 ms limit the loop also keeps
      // counting passes until then.
      WaitForSingleObject(looping.Go, 10);
      ++passes;
    }
  };
  // -1 means KillThreads has not been called yet, which keeps a failed call (0) apart from one
  // still to come.
  int killResult = -1;
  component.ThreadTerminate = [&](TWinThread* sender, const TWinThreadParam& info) {
    ended.push_back(JobId(info));
    if (JobId(info) == 1) killResult = sender->KillThreads() ? 1 : 0;
    return 0;
  };
  ASSERT_NE(component.Spawn(&looping), nullptr);
  ASSERT_EQ(WaitForSingleObject(started.Go, 10000), WAIT_OBJECT_0);
  ASSERT_NE(component.Spawn(&quick), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return killResult != -1; }));
  EXPECT_EQ(killResult, 1);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(component.WaitForThreads(0), WAIT_OBJECT_0) << "no worker left in the list";
  const int passesAfterKill = passes;
  // Time enough for about three more passes if the worker were still alive.
  PumpMessages(30);
  EXPECT_EQ(passes, passesAfterKill);
  // CallOnKill is not set here, so the killed worker 2 is absent.
  EXPECT_EQ(ended, std::vector<int>{1});
}

TEST_F(WThreadTest, WithCallOnKillTheStoppedWorkersEndIsReportedDuringKillThreads) {
  TWinThread component;
  component.CallOnKill = true;
  Record(component);
  TJob job, started;
  job.Id = 3;
  component.ThreadProc = [&](TWinThread*, const TWinThreadParam&) -> int32_t {
    SetEvent(started.Go);
    return static_cast<int32_t>(WaitForSingleObject(job.Go, INFINITE));
  };
  ASSERT_NE(component.Spawn(&job), nullptr);
  ASSERT_EQ(WaitForSingleObject(started.Go, 10000), WAIT_OBJECT_0);
  // The watcher's report must be served while KillThreads waits for it.
  EXPECT_TRUE(component.KillThreads());
  // Checked without pumping first, so the report must have been delivered inside KillThreads.
  EXPECT_EQ(ended, std::vector<int>{3});
}

TEST_F(WThreadTest, KillThreadsGivesUpOnAWorkerThatNeverWaits) {
  TWinThread component;
  Record(component);
  std::mutex plain;  // blocking outside the layer's waits: no stop there
  // Held by this thread so that the worker blocks in a place the stop request cannot reach.
  plain.lock();
  TJob job, started;
  job.Id = 4;
  std::atomic<bool> pastTheLock{false};
  component.ThreadProc = [&](TWinThread*, const TWinThreadParam&) -> int32_t {
    SetEvent(started.Go);
    plain.lock();
    plain.unlock();
    pastTheLock = true;
    Sleep(INFINITE);  // where the stop request finally acts
    return 0;
  };
  ASSERT_NE(component.Spawn(&job), nullptr);
  ASSERT_EQ(WaitForSingleObject(started.Go, 10000), WAIT_OBJECT_0);
  // Returns false instead of waiting for good. The request stays pending: once the lock is free
  // the worker runs on to its Sleep and is stopped there.
  EXPECT_FALSE(component.KillThreads());
  plain.unlock();
  EXPECT_EQ(component.WaitForThreads(10000), WAIT_OBJECT_0);
  EXPECT_TRUE(pastTheLock);
  PumpMessages(20);
  EXPECT_TRUE(ended.empty()) << "a stopped worker's end is not reported";
}

TEST_F(WThreadTest, DestroyingTheComponentWaitsForARunningWorkerAndReportsNoEnd) {
  auto component = std::make_unique<TWinThread>();
  Record(*component);
  TJob job;
  job.Id = 5;
  std::atomic<bool> workerEnded{false};
  component->ThreadProc = [&](TWinThread*, const TWinThreadParam&) -> int32_t {
    WaitForSingleObject(job.Go, INFINITE);
    workerEnded = true;
    return 0;
  };
  ASSERT_NE(component->Spawn(&job), nullptr);
  // This thread serves sent messages only inside the destructor's wait, so
  // the probe is answered exactly while the destructor waits; only then is
  // the worker let go.
  bool workerRanDuringDestruction = false;
  TWindow probe([&](uint32_t msg, WPARAM, LPARAM) -> LRESULT {
    // The worker cannot have finished yet, since the helper sets its event only after this message
    // was answered.
    if (msg == WM_PROBE) workerRanDuringDestruction = !workerEnded;
    return 0;
  });
  std::thread helper([&] {
    SendMessage(probe.Handle(), WM_PROBE);
    SetEvent(job.Go);
  });
  component.reset();
  // Read before the join, so it tells what held at the moment the destructor returned.
  const bool endedWhenDestroyed = workerEnded;
  helper.join();
  EXPECT_TRUE(workerRanDuringDestruction);
  EXPECT_TRUE(endedWhenDestroyed);
  PumpMessages(20);
  EXPECT_TRUE(ended.empty());
}

// Each case makes Spawn fail at a different step: the first thread creation, the second one, or
// the wait for the worker's start. Afterwards the worker must not have run, no end may be
// reported, and the same component must spawn again.
TEST_F(WThreadTest, AFailedSpawnRaisesItsTextAndLeavesNoRecordBehind) {
  struct Case {
    std::function<void(TWinThread&)> arrange;
    std::string text;
  };
  const Case cases[] = {
      {[](TWinThread&) { platform::testing::FailThreadCreations(1); }, "Could not create thread"},
      {[](TWinThread&) { platform::testing::FailThreadCreations(1, 1); }, "Could not create thread 2"},
      {[](TWinThread& c) {
         // A worker that never starts: its start is not signalled in time.
         c.Attributes = static_cast<int32_t>(CREATE_SUSPENDED);
         // Matches the 1000 ms step of the stepper thread, so the timeout passes without real
         // waiting.
         c.TimeOut = 1000;
         clock::UseTestClock({2026, 3, 1, 12, 0, 0, 0});
       },
       "Spawn event not triggered"},
  };
  for (const Case& c : cases) {
    TWinThread component;
    Record(component);
    std::atomic<int> runs{0};
    component.ThreadProc = [&](TWinThread*, const TWinThreadParam&) -> int32_t {
      ++runs;
      return 0;
    };
    c.arrange(component);
    // Spawn blocks this thread, so another one has to move the clock. It steps only once a sleeper
    // is there, since an earlier step would be lost on a wait not yet begun. In the first two
    // cases no test clock is in use and the thread ends at once.
    std::thread stepper([] {
      if (clock::TestClockInUse() && clock::WaitForTestClockSleepers(1)) clock::StepTestClock(1000);
    });
    TJob job;
    job.Id = 9;
    std::string raised;
    try {
      component.Spawn(&job);
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
    stepper.join();
    clock::UseRealClock();
    EXPECT_EQ(raised, c.text);
    EXPECT_EQ(component.WaitForThreads(0), WAIT_OBJECT_0) << c.text;
    PumpMessages(20);
    EXPECT_EQ(runs, 0) << c.text;
    EXPECT_TRUE(ended.empty()) << c.text;

    // The lock was released and the component still works.
    component.Attributes = 0;
    ASSERT_NE(component.Spawn(&job), nullptr) << c.text;
    ASSERT_TRUE(PumpUntil([&] { return ended.size() == 1; })) << c.text;
    EXPECT_EQ(runs, 1);
    // The list belongs to the fixture, and the next case expects it empty.
    ended.clear();
  }
}

TEST_F(WThreadTest, SafeExecRunsItsCodeOnTheWindowsThread) {
  TWinThread component;
  std::vector<int32_t> params;
  std::vector<uint32_t> threads;
  // Both vectors go without a lock because the code runs on the window's thread, as the recorded
  // ids confirm.
  component.SafeExecCode = [&](int32_t Param) {
    params.push_back(Param);
    threads.push_back(GetCurrentThreadId());
  };
  component.ThreadProc = [](TWinThread* sender, const TWinThreadParam&) -> int32_t {
    sender->SafeExec(-5);
    sender->SafeExec(12);
    return 0;
  };
  // Null is fine as Param here because Record was not called, so no report tries to read a job id.
  ASSERT_NE(component.Spawn(nullptr), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return params.size() == 2; }));
  EXPECT_EQ(params, (std::vector<int32_t>{-5, 12}));
  EXPECT_EQ(threads, std::vector<uint32_t>(2, GetCurrentThreadId()));
}

TEST_F(WThreadTest, WaitForThreadsTimesOutOnTheTestClockWhileAWorkerRuns) {
  clock::UseTestClock({2026, 3, 1, 12, 0, 0, 0});
  TWinThread component;
  Record(component);
  TJob job;
  job.Id = 6;
  component.ThreadProc = [&](TWinThread*, const TWinThreadParam&) -> int32_t {
    return static_cast<int32_t>(WaitForSingleObject(job.Go, INFINITE));
  };
  ASSERT_NE(component.Spawn(&job), nullptr);
  std::thread stepper([] {
    // One step of 500 ms uses up exactly the limit given to WaitForThreads below.
    if (clock::WaitForTestClockSleepers(1)) clock::StepTestClock(500);
  });
  EXPECT_EQ(component.WaitForThreads(500), WAIT_TIMEOUT);
  stepper.join();
  // The timeout left the worker running; once released it ends normally, so a further wait
  // succeeds and its end is still reported.
  SetEvent(job.Go);
  EXPECT_EQ(component.WaitForThreads(), WAIT_OBJECT_0);
  clock::UseRealClock();
  ASSERT_TRUE(PumpUntil([&] { return ended.size() == 1; }));
}
