// Runs of the built tray tool, headless, each with its own registry,
// recorder, terminal and instance lock. Real clock: bounds only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "tests/fixtures/TempDir.h"
#include "tests/haltbox/Child.h"

using halttest::BuiltProgram;
using halttest::TChild;

namespace {

constexpr const char* InTray = "no system tray here";
constexpr const char* Already = "Haltbox: The program is already running.\n";

class HaltboxRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("terminal.sh", "#!/bin/sh\necho \"terminal $*\" >> \"$(dirname \"$0\")/terminal.log\"\n");
    ::chmod((dir_ / "terminal.sh").c_str(), 0755);
  }
  std::vector<std::string> Environment() const {
    return {"W32_HEADLESS=1",
            "W32_POWER_LOG=" + (dir_ / "power.log"),
            "W32_REGISTRY_DIR=" + (dir_ / "reg"),
            "W32_TERMINAL=" + (dir_ / "terminal.sh"),
            "XDG_RUNTIME_DIR=" + dir_.Path(),
            "XDG_CONFIG_HOME=" + (dir_ / "config")};
  }
  std::unique_ptr<TChild> Start(const std::vector<std::string>& arguments) const {
    return std::make_unique<TChild>(BuiltProgram("haltbox"), arguments, Environment());
  }
  fixtures::TTempDir dir_;
};

TEST_F(HaltboxRunTest, ShutdownSwitchRecordsAndEnds) {
  auto run = Start({"/s"});
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_EQ(dir_.Read("power.log"), "ExitWindowsEx 1 0\n");
  EXPECT_EQ(run->Error(), "");
}

TEST_F(HaltboxRunTest, NearSwitchesStartNormallyAndACloseRequestEndsTheTool) {
  for (const char* line : {"/s ", "-s"}) {
    SCOPED_TRACE(line);
    auto run = Start({line});
    ASSERT_TRUE(run->WaitForError(InTray)) << run->Error();
    EXPECT_TRUE(run->Running());
    ::kill(run->Pid(), SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
    EXPECT_EQ(dir_.Read("power.log"), "");
  }
}

TEST_F(HaltboxRunTest, ASecondCopyReportsAndEndsWhileTheFirstRuns) {
  auto first = Start({});
  ASSERT_TRUE(first->WaitForError(InTray)) << first->Error();
  auto second = Start({});
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(second->Error(), Already);
  // A switch is carried out first: /s shuts down also while a copy runs,
  // and /d opens the prompt before the second copy gives up.
  auto shutdown = Start({"/s"});
  EXPECT_EQ(shutdown->Wait(), 0);
  EXPECT_EQ(dir_.Read("power.log"), "ExitWindowsEx 1 0\n");
  auto dos = Start({"/d"});
  EXPECT_EQ(dos->Wait(), 0);
  EXPECT_EQ(dos->Error(), Already);
  EXPECT_TRUE(first->Running());
  ::kill(first->Pid(), SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_EQ(dir_.Read("terminal.log"), "terminal \n");
}

}  // namespace
