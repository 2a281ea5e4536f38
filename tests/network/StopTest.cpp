// A stop request from another thread ends whichever wait is running within
// one pass, and the body is then not run or returns. Real clock; the time-out
// is far away, so only the stop can end the waits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "platform/runtime/Settings.h"
#include "tests/sessions/SessionFixture.h"

namespace {

enum class TWait { HostLookup, ServiceLookup, Connect, DataWait, LineRead, Send };

const char* Name(TWait w) {
  switch (w) {
    case TWait::HostLookup: return "HostLookup";
    case TWait::ServiceLookup: return "ServiceLookup";
    case TWait::Connect: return "Connect";
    case TWait::DataWait: return "DataWait";
    case TWait::LineRead: return "LineRead";
    case TWait::Send: return "Send";
  }
  return "?";
}

void PrintTo(TWait w, std::ostream* os) { *os << Name(w); }

bool InBody(TWait w) { return w == TWait::DataWait || w == TWait::LineRead || w == TWait::Send; }

class StopTest : public SessionTest, public ::testing::WithParamInterface<TWait> {
 protected:
  void TearDown() override {
    platform::testing::HoldLookups(false);
    SessionTest::TearDown();
  }
};

}  // namespace

TEST_P(StopTest, StopRequestEndsTheWaitWithinOnePass) {
  const TWait wait = GetParam();
  constexpr uint16_t FarTimeout = 60;

  peers::TScriptedServer server(
      [wait](peers::TConnection& c) {
        if (wait == TWait::LineRead) c.Send("220 a line without its e");
        c.WaitForStop();  // never reads: sends fill up
      },
      wait != TWait::Connect, 0);
  if (wait == TWait::Connect) {
    ASSERT_TRUE(server.FillQueue());
  }
  peers::TServicesFile services(server.Port(), 0);
  // A look-up that hangs is a held one (released by TearDown).
  if (wait == TWait::ServiceLookup || wait == TWait::HostLookup) platform::testing::HoldLookups(true);
  Configure(true, wait == TWait::HostLookup ? "localhost" : "127.0.0.1", FarTimeout);

  // The wait is known to be under way once it shows itself: a countdown
  // second, or the indicator in the body's waits.
  std::promise<void> waiting;
  std::atomic<bool> signalled{false}, inBody{false};
  progress.OnEvent = [&](const std::string& event) {
    const bool sign = InBody(wait) ? inBody && event == "waiting 1" : event.rfind("countdown 5", 0) == 0;
    if (sign && !signalled.exchange(true)) waiting.set_value();
  };
  bool bodyReturned = false;
  Start(true, [&](TMailSession& s) {
    inBody = true;
    std::string line;
    if (wait == TWait::Send) {
      const std::string content(76, 'S');
      while (!s.Aborted()) SendContent(s, content);
    } else {
      ReadLine(s, line);
    }
    bodyReturned = true;
  });

  if (wait == TWait::ServiceLookup) {
    // The service look-up follows the server's address at once.
    ASSERT_TRUE(log.WaitForLine(true, "<- Server IP-address: 127.0.0.1"));
  } else {
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::milliseconds(TestBoundMs)), std::future_status::ready);
  }
  const int64_t stopMs = RealMs();
  session->Abort("stop requested");
  ASSERT_TRUE(Finish());

  EXPECT_LT(endedMs - stopMs, 1000) << Name(wait);
  EXPECT_LT(endedMs - startedMs, (FarTimeout - 10) * 1000);
  EXPECT_EQ(bodyRan.load(), InBody(wait));
  EXPECT_EQ(bodyReturned, InBody(wait));
  EXPECT_EQ(progress.Countdown(), "");
  EXPECT_FALSE(progress.WaitingShown());
}

INSTANTIATE_TEST_SUITE_P(EachWait, StopTest,
                         ::testing::Values(TWait::HostLookup, TWait::ServiceLookup, TWait::Connect, TWait::DataWait,
                                           TWait::LineRead, TWait::Send),
                         [](const ::testing::TestParamInfo<TWait>& info) { return std::string(Name(info.param)); });
