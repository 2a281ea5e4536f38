// The waits' countdowns, indicators and time-outs on the test clock: the
// server is real, the seconds are stepped by the test, one at a time, each
// once the session's thread sleeps on the clock.
#include <future>

#include "platform/threads/Clock.h"
#include "tests/sessions/SessionFixture.h"

namespace {

using TLines = std::vector<std::string>;

TLines CountingDown(int from, int to) {
  TLines values;
  for (int v = from; v >= to; --v) values.push_back(std::to_string(v));
  return values;
}

class ClockSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    platform::clock::UseTestClock({2024, 5, 6, 12, 0, 0, 0});
  }
  void TearDown() override {
    // Real time again first, so that a session still waiting can end.
    platform::clock::UseRealClock();
    SessionTest::TearDown();
  }
  // The session's thread has finished its pass and sleeps on the clock.
  bool Settled() { return platform::clock::WaitForTestClockSleepers(1, TestBoundMs); }
  bool Step() {
    if (!Settled()) return false;
    platform::clock::StepTestClock(1000);
    return true;
  }
  // Starts a send session whose body reads one line into line (which must
  // outlive it); true once the body is about to read.
  bool StartReading(std::string& line) {
    Start(true, [this, into = &line](TMailSession& s) {
      reading_.set_value();
      ReadLine(s, *into);
    });
    return reading_.get_future().wait_for(std::chrono::milliseconds(TestBoundMs)) == std::future_status::ready;
  }

 private:
  std::promise<void> reading_;
};

}  // namespace

TEST_F(ClockSessionTest, ConnectWaitCountsDownEverySecondAndGivesUpAfterNetTimeoutPlusOne) {
  peers::TScriptedServer server(nullptr, false, 0);
  ASSERT_TRUE(server.FillQueue());
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 90);
  Start(true);
  ASSERT_TRUE(log.WaitForLine(true, "-- Connecting"));
  for (int second = 1; second <= 90; ++second) ASSERT_TRUE(Step()) << second;
  // 90 seconds exactly: the wait goes on.
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(session->Aborted());
  EXPECT_EQ(progress.Countdowns(), CountingDown(89, 0));
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(session->Aborted());
  EXPECT_FALSE(bodyRan);
  EXPECT_EQ(progress.Countdowns(), CountingDown(89, 0));
  EXPECT_EQ(progress.Countdown(), "");
  EXPECT_EQ(Transcript(true).back(), "-- Connecting");
}

TEST_F(ClockSessionTest, DataWaitCountsDownOnlyAfterThreeSecondsWithTheIndicatorAfterTwo) {
  peers::TScriptedServer server([](peers::TConnection& c) { c.WaitForStop(); });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 90);
  std::string line = "untouched";
  ASSERT_TRUE(StartReading(line));
  const std::size_t before = progress.Events().size();
  for (int second = 1; second <= 90; ++second) {
    ASSERT_TRUE(Step()) << second;
    ASSERT_TRUE(Settled());
    EXPECT_EQ(progress.WaitingShown(), second > 2) << second;
    EXPECT_EQ(progress.Countdowns(), second > 3 ? CountingDown(86, 90 - second) : TLines{}) << second;
  }
  EXPECT_EQ(progress.Events().size(), before + 1 + 87);
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(session->Aborted());
  EXPECT_EQ(line, "untouched");
  EXPECT_FALSE(progress.WaitingShown());
  EXPECT_EQ(progress.Countdown(), "");
}

TEST_F(ClockSessionTest, LineReadCountsDownEverySecondFromItsFirstByte) {
  peers::TScriptedServer server([](peers::TConnection& c) {
    // One write: the rest after the first line is there at once, so the
    // second read does not wait for data.
    c.Send("220-first\r\n220 the start of a line");
    c.WaitForStop();
  });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 3);
  std::string first, line = "untouched";
  std::promise<void> reading;
  Start(true, [&](TMailSession& s) {
    ReadLine(s, first);
    reading.set_value();
    ReadLine(s, line);
  });
  ASSERT_EQ(reading.get_future().wait_for(std::chrono::milliseconds(TestBoundMs)), std::future_status::ready);
  for (int second = 1; second <= 3; ++second) ASSERT_TRUE(Step()) << second;
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(progress.WaitingShown());
  EXPECT_EQ(progress.Countdowns(), CountingDown(2, 0));
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(session->Aborted());
  EXPECT_EQ(first, "220-first");
  EXPECT_EQ(line, "");  // data came: the old text does not survive
}

TEST_F(ClockSessionTest, ALoweredNetTimeoutTakesEffectInTheRunningWait) {
  peers::TScriptedServer server([](peers::TConnection& c) { c.WaitForStop(); });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 90);
  std::string line = "untouched";
  ASSERT_TRUE(StartReading(line));
  for (int second = 1; second <= 5; ++second) ASSERT_TRUE(Step()) << second;
  ASSERT_TRUE(Settled());
  // As the exit path does while a task waits; the thread sleeps meanwhile.
  Configuration.NetTimeout = 5;
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(session->Aborted());
  EXPECT_EQ(progress.Countdowns(), (TLines{"86", "85"}));
}
