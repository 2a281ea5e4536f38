/*
 * Shows, hides and shows the main window again, and checks that its first-activation handler runs
 * the command line a single time. The /HANGUP switch makes each run countable, as it calls the
 * counting dial-up loader once. The window, dial state, loader and settings are program-wide, so
 * the test installs its own and puts them back at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "netferry/tasks/CommandLine.h"
#include "netferry/tasks/ProgramEntry.h"
#include "netferry/tasks/TaskState.h"
#include "netferry/tasks/TaskWiring.h"
#include "netferry/network/DialUp.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/forms/Renderer.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/Dialup.h"
#include "tests/fixtures/Fixtures.h"

namespace {

class TQuietRenderer : public platform::forms::TRenderer {
 public:
  platform::forms::TSize ScreenSize() const override { return {1024, 768}; }
  int MessageBox(std::string_view, std::string_view, unsigned) override { return platform::forms::IDOK; }
};

TEST(RunMail, RunsOnceOnTheFirstActivationOnly) {
  TQuietRenderer renderer;
  platform::forms::SetRenderer(&renderer);
  fixtures::TTempDir dir;
  const platform::TPlatformSettings saved = platform::Settings();
  platform::Settings().ProgramDir = dir.Path();
  std::atomic<int> loads{0};
  SetDialupLoader(fixtures::UnloadableDialup(loads));
  DialState = new TDialState();
  {
    TRelaydesk desk;
    Relaydesk = &desk;
    BindTaskControl(desk);
    // The hang-up switch acts at once, so each run of the command line loads
    // the dial-up library once.
    ProgramArguments = {"/HANGUP"};
    int runs = 0;
    desk.OnFirstActivate = [&](platform::forms::TForm&) {
      ++runs;
      RunMail();
    };
    // Activations wait until this call handles them; before Show there is none to handle.
    platform::forms::RunPendingFirstActivations();
    EXPECT_EQ(runs, 0);  // not shown yet
    desk.Show();
    platform::forms::RunPendingFirstActivations();
    // Called again without a new Show, to see that a handled activation is not still pending.
    platform::forms::RunPendingFirstActivations();
    desk.Hide();
    desk.Show();  // activated again later
    platform::forms::RunPendingFirstActivations();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(desk.Visible());  // no /SHUTDOWN: the window stays
    EXPECT_FALSE(PollingRunning);
  }
  // The block above has already destroyed the window, so the state, loader and renderer it ran
  // with can now be taken away.
  ProgramArguments.clear();
  delete DialState;
  DialState = nullptr;
  SetDialupLoader({});
  StopRequested = false;
  platform::Settings() = saved;
  platform::forms::SetRenderer(nullptr);
}

}  // namespace
