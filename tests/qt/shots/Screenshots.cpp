// Renders the program's main window and About window with the window
// renderer (Qt's offscreen platform) into PNG files:
//   netferry_screenshots [folder]   (default: docs)
// writes main-window.png and about-window.png there, and haltbox-window.png
// and setup-window.png for the tray tool and its installer.
#include <stdio.h>
#include <stdlib.h>

#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <string>

#include "haltbox/Form1.h"
#include "netferry/ui/About.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/forms/Controls.h"
#include "platform/forms/qt/QtAccess.h"
#include "platform/forms/qt/QtRenderer.h"
#include "platform/messages/Messages.h"
#include "platform/runtime/Settings.h"
#include "setup/Setup.h"

using namespace platform::forms;

namespace {

bool OnScreen(TForm& form) {
  QWidget* widget = WidgetOf(form);
  return widget && widget->isVisible() && widget->windowHandle() && widget->windowHandle()->isExposed();
}

// Runs the window loop until both windows are up, for ten seconds at most.
bool WaitUntilShown(TForm& first, TForm& second) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(OnScreen(first) && OnScreen(second))) {
    if (std::chrono::steady_clock::now() >= end) return false;
    platform::WaitForMessage(10);
    platform::ProcessMessages();
  }
  SyncWidgets();
  platform::ProcessMessages();
  return true;
}

bool Save(TForm& form, const std::string& path) {
  const QPixmap picture = WidgetOf(form)->grab();
  if (!picture.save(QString::fromStdString(path), "PNG")) {
    fprintf(stderr, "netferry_screenshots: cannot write %s\n", path.c_str());
    return false;
  }
  printf("%s (%d x %d)\n", path.c_str(), picture.width(), picture.height());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "docs";
  // Never a window on somebody's desktop.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  platform::LoadSettingsFromEnvironment();
  const auto renderer = StartWindowRenderer(argc, argv);
  if (!renderer) {
    fprintf(stderr, "netferry_screenshots: the window renderer did not start\n");
    return 1;
  }
  Application().SetTitle("Netferry Mailer");
  int result = 0;
  {
    TRelaydesk desk;
    TAboutForm about;
    // Lines as a Check and a connection test of the demo node write them,
    // so the memos show their look.
    for (const char* line : {"-- Logfile opened 22-Dec-2026 21:30 ", "<- Server IP-address: 127.0.0.1",
                             "<- Opening serviceport 110", "-- Connecting", "<- +OK POP3 server ready", "-> QUIT",
                             "<- +OK Logging out", "-- Done", "-- Logfile closed 22-Dec-2026 21:30 "})
      desk.GetActivity.Append(line);
    for (const char* line : {"-- Scanning outbound....", "-- Redirect 2:230/150.0 -> uplink@example.org (Demo Uplink)",
                             "--   /BT/FILES/NODEDIFF.A22 28b", "--   /BT/OUT\\00E60096.OUT 13b",
                             "--   2 file(s) for address (41b)", "-- Scanning netmail....", "-- 1 systems redirected.",
                             "-- 2 file(s) to be sent 41 bytes.", "-- No files to multiple addresses"})
      desk.SendActivity.Append(line);
    desk.Show();
    about.Show();
    if (!WaitUntilShown(desk, about)) {
      fprintf(stderr, "netferry_screenshots: the windows did not come up\n");
      result = 1;
    } else if (!Save(desk, folder + "/main-window.png") || !Save(about, folder + "/about-window.png")) {
      result = 1;
    }
  }
  if (result == 0) {
    TForm1 halt;
    TSetupForm setup;
    halt.Show();
    setup.Show();
    if (!WaitUntilShown(halt, setup)) {
      fprintf(stderr, "netferry_screenshots: the tray tool's windows did not come up\n");
      result = 1;
    } else if (!Save(halt, folder + "/haltbox-window.png") || !Save(setup, folder + "/setup-window.png")) {
      result = 1;
    }
  }
  return result;
}
