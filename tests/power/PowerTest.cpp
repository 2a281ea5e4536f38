// Power actions: what each call would run, and the recorder that every
// test uses instead. No test here (or anywhere) carries one out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/power/Power.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/TempDir.h"

using namespace platform;

namespace {

using TArgs = std::vector<std::string>;

TEST(PowerTest, EachCallMapsToItsSystemdCommand) {
  ::setenv("XDG_SESSION_ID", "c7", 1);
  EXPECT_EQ(PowerCommand(EWX_LOGOFF), (TArgs{"loginctl", "terminate-session", "c7"}));
  EXPECT_EQ(PowerCommand(EWX_SHUTDOWN), (TArgs{"systemctl", "poweroff"}));
  EXPECT_EQ(PowerCommand(EWX_REBOOT), (TArgs{"systemctl", "reboot"}));
  EXPECT_EQ(PowerCommand(EWX_FORCE), (TArgs{"systemctl", "restart", "display-manager"}));
  EXPECT_EQ(PowerCommand(EWX_SHUTDOWN | EWX_FORCE), (TArgs{"systemctl", "poweroff"}));
  EXPECT_EQ(PowerCommand(EWX_REBOOT | EWX_FORCE), (TArgs{"systemctl", "reboot"}));
  ::unsetenv("XDG_SESSION_ID");
  EXPECT_EQ(PowerCommand(EWX_LOGOFF), (TArgs{"loginctl", "terminate-session", "self"}));
}

TEST(PowerTest, TheRecorderAppendsOneLinePerCall) {
  fixtures::TTempDir dir;
  const std::string saved = Settings().PowerLog;
  Settings().PowerLog = dir / "power.log";
  EXPECT_TRUE(ExitWindowsEx(EWX_SHUTDOWN, 0));
  EXPECT_TRUE(ExitWindowsEx(EWX_FORCE, 7));
  EXPECT_EQ(dir.Read("power.log"), "ExitWindowsEx 1 0\nExitWindowsEx 4 7\n");
  // A recorder that cannot be written reports failure and runs nothing.
  Settings().PowerLog = dir / "no/such/folder/power.log";
  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
  Settings().PowerLog = saved;
}

TEST(PowerTest, TheTestLauncherSetsTheRecorderAndTheGuard) {
  const char* log = std::getenv("W32_POWER_LOG");
  const char* guard = std::getenv(NoPowerVariable);
  EXPECT_TRUE(log && *log);
  EXPECT_TRUE(guard && *guard);
}

TEST(PowerDeathTest, ARealPowerActionInATestRunEndsTheTestInstead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(std::getenv(NoPowerVariable));
  EXPECT_DEATH(
      {
        // Twice safe: even past the guard no systemctl could be found.
        ::setenv("PATH", "/nonexistent", 1);
        Settings().PowerLog.clear();
        ExitWindowsEx(EWX_SHUTDOWN, 0);
        std::exit(0);
      },
      "ExitWindowsEx refused");
}

}  // namespace
