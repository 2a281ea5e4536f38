// --help, --version and the line a headless run begins with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netferry/tasks/StartNotice.h"
#include "netferry/tasks/Usage.h"

namespace {

// The notice is made from the parsed record and not from the argument text. /PUT:30 is stored as
// 1800 seconds and shown as 30 minutes; /PUT:9999 is held at 65535 seconds, which is 1092 minutes
// and 15 seconds, and so is shown in seconds.
TEST(StartNotice, SaysWhatTheRunWillDo) {
  const std::string head = "Netferry Mailer 2.00 headless: ";
  // Rows hold only the part that varies. What /SHUTDOWN waits for depends on what else is asked:
  // started tasks, a polled one, the hang-up, or nothing at all.
  const struct {
    std::vector<std::string> Arguments;
    std::string Notice;
  } cases[] = {
      {{}, "no send or get at start; no polling; no /SHUTDOWN: runs until closed"},
      {{"/AUTO", "/SHUTDOWN"}, "send and get once; no polling; /SHUTDOWN: ends once the started sends and gets are done"},
      {{"/send"}, "send once; no polling; no /SHUTDOWN: runs until closed"},
      {{"/GET/SHUTDOWN"}, "get once; no polling; /SHUTDOWN: ends once the started sends and gets are done"},
      {{"/PUT:30", "/CHECK:10"},
       "no send or get at start; send polling every 30 minutes, get polling every 10 minutes; no /SHUTDOWN: runs "
       "until closed"},
      {{"/CHECK:1", "/SHUTDOWN"},
       "no send or get at start; get polling every 1 minute; /SHUTDOWN: ends after the first polled send or get"},
      // Held at the 16-bit limit, which is no whole number of minutes.
      {{"/PUT:9999"}, "no send or get at start; send polling every 65535 seconds; no /SHUTDOWN: runs until closed"},
      {{"/PUT:0", "/PUT:abc"}, "no send or get at start; no polling; no /SHUTDOWN: runs until closed"},
      {{"/HANGUP", "/SHUTDOWN"},
       "hang up every dial-up connection; no send or get at start; no polling; /SHUTDOWN: ends after the hang-up"},
      {{"/SHUTDOWN"}, "no send or get at start; no polling; /SHUTDOWN: ends at once, as nothing is asked for"},
      {{"/SEND", "", "/GET"}, "send once; no polling; no /SHUTDOWN: runs until closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Arguments));
    EXPECT_EQ(StartNotice(ReadCommandLine(c.Arguments)), head + c.Notice + "; SIGTERM ends it");
  }
}

TEST(Usage, VersionNamesTheProgramTheBuildAndTheWindow) {
  for (bool window : {true, false}) {
    const std::string text = VersionText(window);
    // Searching backwards from position 0 can match only at the very start, so this tests how the
    // text begins.
    EXPECT_EQ(text.rfind("Netferry Mailer 2.00\nbuild 2.0", 0), 0u) << text;
    // With the window the line must end right after these words; without it the pattern has no
    // line feed, so more may follow on that line.
    EXPECT_NE(text.find(window ? ", with the Qt 6 window\n" : ", without the Qt 6 window"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(Usage, HelpNamesEverySwitchSettingAndExitCodeInLinesOfEightyColumns) {
  const std::string text = UsageText();
  for (const char* word : {"/SEND", "/GET", "/AUTO", "/PUT:", "/CHECK:", "/HANGUP", "/SHUTDOWN", "/CFG:", "--help",
                           "--version", "W32_PROGRAM_DIR", "W32_DRIVE_<L>", "W32_SERVICES", "W32_PHONEBOOK",
                           "W32_DIALUP_LIBRARY", "W32_EDITOR", "W32_TERMINAL", "W32_REGISTRY_DIR", "W32_POWER_LOG",
                           "W32_HEADLESS", "SIGTERM", "  3  the dial", "128 + N", "netferry(1)", "SETTINGS.md"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
  // Moves from line to line, measuring each without its line feed, so exactly 80 bytes still pass.
  std::size_t from = 0;
  for (std::size_t lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
    EXPECT_LE(lf - from, 80u) << text.substr(from, lf - from);
  // The walk ends just past the last line feed. Reaching the end of the text there proves that it
  // closes with one and that no unmeasured tail is left.
  EXPECT_EQ(from, text.size());
}

// The answer may stand after other switches, and of two such arguments the first decides:
// "--version" before "--help" gives the version. The flag is the one VersionText takes for the
// window.
TEST(Usage, OnlyAnExactHelpOrVersionArgumentIsAnswered) {
  EXPECT_EQ(InfoAnswer({"/SEND", "--help"}, true), UsageText());
  EXPECT_EQ(InfoAnswer({"--version", "--help"}, false), VersionText(false));
  // Near misses in case, prefix, ending or short form give an empty result, which is distinct from
  // an empty text.
  for (const std::vector<std::string>& none :
       std::vector<std::vector<std::string>>{{}, {"/SEND"}, {"--HELP"}, {"/--help"}, {"--versions"}, {"-h"}})
    EXPECT_FALSE(InfoAnswer(none, true).has_value()) << ::testing::PrintToString(none);
}

}  // namespace
