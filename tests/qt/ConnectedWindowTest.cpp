// The dial-up library's connected window in the window renderer: shown
// with its caption when the link comes up, minimised by the dial, gone with
// the hang-up.
#include <gtest/gtest.h>

#include <QWidget>
#include <cstdlib>
#include <string>

#include "netferry/config/Configuration.h"
#include "netferry/network/DialUp.h"
#include "netferry/tasks/DeskProgress.h"
#include "platform/forms/Controls.h"
#include "platform/forms/qt/QtAccess.h"
#include "platform/messages/Messages.h"
#include "platform/runtime/Settings.h"
#include "platform/threads/Threads.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/qt/QtFixture.h"

using qttest::ProcessUntil;

namespace {

// Dials on a worker thread while the window thread keeps handling events, then follows the one
// window through three views of it: the form list, FindWindow and the Qt widget. The caption is
// the key for the first two, and the form found leads to the widget. The dial must have ended
// before the window is looked up, and the same state is handed to HangUp.
platform::forms::TForm* ShownForm(const std::string& caption) {
  for (platform::forms::TForm* form : platform::forms::Forms())
    if (form->Visible() && form->Caption() == caption) return form;
  return nullptr;
}

TEST(QtConnectedWindow, IsShownMinimisedByTheDialAndGoesWithTheHangUp) {
  const char* binDir = std::getenv("NETFERRY_BIN_DIR");
  if (!binDir || !*binDir) GTEST_SKIP() << "NETFERRY_BIN_DIR names no build";
  const platform::TPlatformSettings saved = platform::Settings();
  fixtures::TTempDir dir;
  fixtures::WriteBytes(dir / "phonebook", "[Qt Provider]\nSimulate = connected\n");
  platform::Settings().DialupLibrary = std::string(binDir) + "/librasapi32.so";
  platform::Settings().Phonebook = dir / "phonebook";
  Configuration = TConfiguration();
  Configuration.AutoDial = 1;
  OwnConnection = NoConnection;
  TDialState state;

  platform::HANDLE worker = platform::CreateThread([&state] {
    DialNetwork(state, DeskDialProgress());
    return 0u;
  });
  ASSERT_NE(worker, nullptr);
  // The zero timeout makes this a poll, so the window thread goes back to its events between
  // checks instead of blocking while the worker dials.
  ASSERT_TRUE(ProcessUntil([&] { return platform::WaitForSingleObject(worker, 0) == platform::WAIT_OBJECT_0; },
                           20000));
  platform::CloseHandle(worker);
  ASSERT_TRUE(state.Connected);

  const std::string caption = "Connected to Qt Provider";
  platform::forms::TForm* form = ShownForm(caption);
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(platform::IsIconic(platform::FindWindow(caption)));
  QWidget* widget = nullptr;
  // Looked up afresh on each pass; a null widget counts as not shown yet.
  EXPECT_TRUE(ProcessUntil([&] {
    widget = platform::forms::WidgetOf(*form);
    return widget && widget->isVisible() && widget->isMinimized();
  }));
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->windowTitle().toStdString(), caption);

  HangUp(state, true);
  // The lookup by caption must fail at once, while the widget is given time to hide.
  EXPECT_EQ(platform::FindWindow(caption), nullptr);
  EXPECT_TRUE(ProcessUntil([&] { return !widget->isVisible(); }));
  platform::Settings() = saved;
}

}  // namespace
