// The built program and its renderer choice: with Qt's offscreen platform
// and no W32_HEADLESS it runs its window until a close request comes; with
// a DISPLAY nobody answers it goes headless instead of being aborted by Qt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fixtures/Program.h"
#include "tests/fixtures/TempDir.h"

namespace {

// SIGTERM has a handler of the program's (the close request) once the
// bit for it shows in the caught-signals mask.
bool CatchesSigterm(const fixtures::TProgram& child) {
  const std::string status = child.ProcFile("status");
  const std::size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (SIGTERM - 1)) & 1;
}

uint16_t Word(const std::string& bytes, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

TEST(QtProgram, RunsItsWindowOffscreenUntilSentSigterm) {
  fixtures::TTempDir folder;
  // The window renderer: not headless, with Qt's offscreen platform.
  fixtures::TProgram child({"netferry", folder.Path(), {}, {"W32_HEADLESS=", "QT_QPA_PLATFORM=offscreen"}, {}});
  ASSERT_TRUE(child.Started());

  // It stays up by itself...
  EXPECT_FALSE(child.Wait(1500)) << "ended by itself with " << child.ExitCode() << "\n" << child.Err();
  // ...with Qt's offscreen platform loaded and its close request in place
  // (a slow start under the sanitizers is given time, in bounded steps).
  bool ready = false;
  for (int step = 0; step < 100 && !ready; ++step) {
    ready = child.ProcFile("maps").find("libqoffscreen") != std::string::npos && CatchesSigterm(child);
    if (!ready && child.Wait(100)) break;
  }
  ASSERT_TRUE(ready) << child.Err();

  ASSERT_EQ(::kill(child.Pid(), SIGTERM), 0);
  ASSERT_TRUE(child.Wait(20000)) << "did not end after SIGTERM";
  EXPECT_EQ(child.ExitCode(), 0) << child.Err();
  EXPECT_EQ(child.Err().find("Runtime error"), std::string::npos) << child.Err();

  // The close request is the Exit button's handling, which saves the
  // window's position with the screen size of the renderer: Qt's.
  std::ifstream in(folder.Path() + "/netferry.POS", std::ios::binary);
  const std::string record((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(record.size(), 12u);
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  EXPECT_EQ(Word(record, 4), 624);
  EXPECT_EQ(Word(record, 6), 459);
  EXPECT_EQ(Word(record, 8), screen.width());
  EXPECT_EQ(Word(record, 10), screen.height());
}

TEST(QtProgram, WithADisplayNobodyAnswersItRunsHeadless) {
  struct stat info;
  if (::stat("/tmp/.X11-unix/X97", &info) == 0) GTEST_SKIP() << "a display :97 exists here";
  fixtures::TTempDir folder;
  // Hangs up and ends at once: an unattended run from a scheduler.
  fixtures::TProgram child({"netferry", folder.Path(), {"/HANGUP", "/SHUTDOWN"}, {"W32_HEADLESS=", "DISPLAY=:97"}, {}});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Wait(20000)) << "did not end";
  EXPECT_EQ(child.ExitCode(), 0) << child.Err();
  EXPECT_EQ(child.Err().find("could not connect to display"), std::string::npos) << child.Err();
}
