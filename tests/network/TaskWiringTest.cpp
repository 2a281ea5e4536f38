// The get task of task control runs a real session, and the Stop button
// aborts it through GetSession: the main window's fields show the waits.
#include <algorithm>

#include "netferry/core/Activity.h"
#include "netferry/network/MailSession.h"
#include "netferry/tasks/SessionTasks.h"
#include "netferry/tasks/ButtonHandlers.h"
#include "netferry/tasks/TaskBodies.h"
#include "netferry/tasks/TaskState.h"
#include "netferry/tasks/TaskWiring.h"
#include "netferry/network/DialUp.h"
#include "netferry/ui/About.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/forms/Renderer.h"
#include "platform/messages/Messages.h"
#include "platform/runtime/Settings.h"
#include "tests/sessions/SessionFixture.h"

namespace {

// Stands in for a display: the screen size is fixed, and a message box is answered with IDOK at
// once, so no test waits for a user.
class TQuietRenderer : public platform::forms::TRenderer {
 public:
  platform::forms::TSize ScreenSize() const override { return {1024, 768}; }
  int MessageBox(std::string_view, std::string_view, unsigned) override { return platform::forms::IDOK; }
};

// Compares whole lines, so "-- Connecting" is not found in a longer line that merely contains it.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Sets up the main window, the dial state and the session tasks around the program's global
// pointers for each test. The window lives on the test's own thread, so its fields change only
// while the test pumps messages or clicks a button.
class TaskWiringTest : public ::testing::Test {
 protected:
  // The renderer and ProgramDir come first, because the forms and the tasks rely on them.
  // ProgramDir points at the temporary folder, which is where the tests put NETFERRY.INI and look
  // for RECEIVE.LOG.
  void SetUp() override {
    platform::forms::SetRenderer(&renderer);
    savedSettings = platform::Settings();
    platform::Settings().ProgramDir = dir.Path();
    DialState = new TDialState();
    desk = std::make_unique<TRelaydesk>();
    Relaydesk = desk.get();
    BindTaskControl(*desk);
    about = std::make_unique<TAboutForm>();
    AboutForm = about.get();
    InstallSessionTasks();
  }
  // The forms go before the renderer is withdrawn. StopRequested and the settings are globals that
  // outlive the fixture, so a stop in one test would otherwise reach the next.
  void TearDown() override {
    about.reset();
    desk.reset();
    Relaydesk = nullptr;
    SetTaskBodies({});
    delete DialState;
    DialState = nullptr;
    StopRequested = false;
    platform::Settings() = savedSettings;
    platform::forms::SetRenderer(nullptr);
  }
  // Pumps the window's thread until done holds, within the bound.
  bool PumpUntil(const std::function<bool()>& done) {
    // The condition is tested before the deadline, so one that already holds succeeds without
    // pumping. Sleeping here instead of pumping would leave the window's messages unhandled and
    // its fields unchanged.
    const int64_t end = RealMs() + TestBoundMs;
    while (!done()) {
      if (RealMs() > end) return false;
      platform::PumpMessages(10);
    }
    return true;
  }

  TQuietRenderer renderer;
  peers::TTempDir dir;
  platform::TPlatformSettings savedSettings;
  std::unique_ptr<TRelaydesk> desk;
  std::unique_ptr<TAboutForm> about;
};

}  // namespace

// The server accepts and then stays silent, so the session hangs waiting for a greeting. With a
// time-out of 60 seconds, an end within 2 seconds can only come from the button.
TEST_F(TaskWiringTest, StopEndsARunningGetSessionAtOnceAndTheTaskEndsAsUsual) {
  peers::TScriptedServer server([](peers::TConnection& c) { c.WaitForStop(); });
  peers::TServicesFile services(0, server.Port());
  dir.Write("NETFERRY.INI", "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\nNETTIMEOUT 60\r\n");
  GetOnlyClick();
  ASSERT_TRUE(GetRunning);
  // The interim body waits for the greeting; the waits show in the window.
  ASSERT_TRUE(PumpUntil([&] { return desk->GetWaitingNetwork.Checked() && GetSession.load() != nullptr; }));
  ASSERT_TRUE(PumpUntil([&] { return Contains(desk->GetActivity.Lines(), "-- Connecting"); }));
  // Waiting for the accepted connection makes sure the stop lands in the wait for data, not in the
  // connect.
  ASSERT_TRUE(PumpUntil([&] { return server.Accepted() == 1 && desk->GetWaitingNetwork.Checked(); }));
  const int64_t stop = RealMs();
  // The checks below follow without pumping, so the click itself must return only once the task
  // has ended.
  desk->StopGetButton.Click();
  EXPECT_FALSE(GetRunning);
  EXPECT_LT(RealMs() - stop, 2000);
  // The pointer must be cleared with the session's end, or a later stop would reach a session that
  // is gone.
  EXPECT_EQ(GetSession.load(), nullptr);
  const std::vector<std::string> lines = desk->GetActivity.Lines();
  EXPECT_TRUE(Contains(lines, "-- Aborted, shutting down..."));
  EXPECT_TRUE(Contains(lines, "-- Done"));
  EXPECT_FALSE(desk->GetWaitingNetwork.Checked());
  EXPECT_EQ(desk->GetTimeout.Text(), "");
  // The task's log shows the connection and its end.
  const std::string log = dir.Read("RECEIVE.LOG");
  EXPECT_NE(log.find("-- Connecting\r\n"), std::string::npos) << log;
}

TEST_F(TaskWiringTest, TheConnectCountdownShowsInTheMainWindowAndTheTaskEndsAtTheTimeOut) {
  // A listener that never accepts: the connect stays pending.
  peers::TScriptedServer server(nullptr, false, 0);
  ASSERT_TRUE(server.FillQueue());
  peers::TServicesFile services(0, server.Port());
  dir.Write("NETFERRY.INI", "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\nNETTIMEOUT 1\r\n");
  std::vector<std::string> shown;
  GetOnlyClick();
  ASSERT_TRUE(GetRunning);
  // The countdown is sampled while pumping, since the field is empty again once the task ends.
  // Only changes are kept, so a value seen on many passes is stored once.
  ASSERT_TRUE(PumpUntil([&] {
    const std::string text = desk->GetTimeout.Text();
    if (!text.empty() && (shown.empty() || shown.back() != text)) shown.push_back(text);
    return !GetRunning;
  }));
  EXPECT_NE(std::find(shown.begin(), shown.end(), "0"), shown.end());
  EXPECT_EQ(desk->GetTimeout.Text(), "");
  const std::vector<std::string> lines = desk->GetActivity.Lines();
  const auto done = std::find(lines.begin(), lines.end(), "-- Done");
  ASSERT_NE(done, lines.end());
  // Guards the step back to done - 1 below, which needs a line before "-- Done".
  ASSERT_NE(done, lines.begin());
  // A connect given up at the time-out has no message of its own.
  EXPECT_EQ(*(done - 1), "-- Connecting");
}

// The time-out of 60 seconds is far beyond the 5 second bound, so the refusal itself has to end
// the task.
TEST_F(TaskWiringTest, ARefusedConnectionEndsTheTaskAtOnceWithItsReason) {
  peers::TServicesFile services(0, peers::RefusedPort());
  dir.Write("NETFERRY.INI", "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\nNETTIMEOUT 60\r\n");
  const int64_t start = RealMs();
  GetOnlyClick();
  ASSERT_TRUE(PumpUntil([&] { return !GetRunning; }));
  EXPECT_LT(RealMs() - start, 5000);
  const std::vector<std::string> lines = desk->GetActivity.Lines();
  const auto done = std::find(lines.begin(), lines.end(), "-- Done");
  ASSERT_NE(done, lines.end());
  ASSERT_NE(done, lines.begin());
  EXPECT_EQ(*(done - 1), "-- Could not connect (connection refused)");
}

// The table is a plain "or" of the two marks: either one is enough, and both together still count
// as failed. The session is never run; the marks are set on it directly.
TEST(SessionFailed, ARunFailedWhenItWasAbortedOrLeftWorkUndone) {
  struct Case {
    bool Aborted, Incomplete, Failed;
  };
  for (const Case& c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true},
                        Case{true, true, true}}) {
    SCOPED_TRACE(std::string(c.Aborted ? "aborted" : "not aborted") + (c.Incomplete ? ", incomplete" : ""));
    TMailSession session(TSide::Send);
    if (c.Aborted) session.Abort("stop requested");
    if (c.Incomplete) session.MarkIncomplete();
    EXPECT_EQ(SessionFailed(session), c.Failed);
  }
}
