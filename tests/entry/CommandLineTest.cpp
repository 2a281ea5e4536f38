/*
 * Checks how command-line switches become program state. A table of argument lists goes first
 * through ReadCommandLine, which must leave the globals alone, and then through ApplyCommandLine,
 * which must set them to the same values. The globals outlive a test, so they are reset around
 * each test and before each row. Further tests cover the polling stopwatches and the conversion
 * from minutes to seconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/tasks/CommandLine.h"
#include "netferry/core/Helpers.h"
#include "netferry/network/DialUp.h"
#include "platform/threads/Clock.h"
#include "tests/fixtures/Dialup.h"

namespace {

struct TExpected {
  // The defaults describe a command line without effect, so a row names just the fields it
  // changes. Put and Check are in seconds, though the switches take minutes.
  bool Send = false, Get = false, Shutdown = false;
  uint16_t Put = 0, Check = 0;
  std::string Cfg = "NETFERRY.INI";
  bool HangUp = false;
};

struct TCase {
  std::vector<std::string> Arguments;
  TExpected Expected;
};

TExpected Send() { return {.Send = true}; }

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    DialState = new TDialState();
    // The loader works on this fixture's own counter, as an atomic cannot be copied; TearDown
    // therefore replaces the loader while the counter still exists.
    SetDialupLoader(fixtures::UnloadableDialup(loads));
  }
  void TearDown() override {
    SetDialupLoader({});
    delete DialState;
    DialState = nullptr;
    Reset();
    platform::clock::UseRealClock();
  }
  void Reset() {
    CmdSend = CmdGet = AutoShutdown = false;
    SendPollInterval = GetPollInterval = 0;
    ConfigFileName = "NETFERRY.INI";
    StopRequested = false;
    loads = 0;
  }
  std::atomic<int> loads{0};
};

TEST_F(CommandLineTest, SwitchesAnywhereInEachArgumentUpToTheFirstEmptyOne) {
  // 74 characters and the five of /SEND make 79, the last length that still counts; one more x
  // pushes the D off. /CFG: also takes five, which leaves 74 for the name.
  const std::string x74(74, 'x');
  // Where a switch is repeated the later one wins: /PUT:5 then /PUT:7 gives 7 * 60 = 420. An empty
  // argument ends the reading, so a /GET after it is not seen.
  const TCase cases[] = {
      {{}, {}},
      {{"/SEND"}, Send()},
      {{"/send"}, Send()},
      {{"/Get"}, {.Get = true}},
      {{"/SEND/GET"}, {.Send = true, .Get = true}},
      {{"/GETMAIL"}, {.Get = true}},
      {{"now/SEND"}, Send()},
      {{"/AUTO"}, {.Send = true, .Get = true}},
      {{"/AUTO", "/SHUTDOWN"}, {.Send = true, .Get = true, .Shutdown = true}},
      {{"/shutdown"}, {.Shutdown = true}},
      {{"/PUT:30", "/CHECK:10"}, {.Put = 1800, .Check = 600}},
      {{"/PUT:120"}, {.Put = 7200}},
      {{"/PUT:12345"}, {.Put = 65535}},  // four digits: 1234 minutes, held at the 16-bit limit
      {{"/PUT:1092"}, {.Put = 65520}},
      {{"/CHECK:1093"}, {.Check = 65535}},
      {{"/PUT:0"}, {}},
      {{"/PUT:abc"}, {}},
      {{"/PUT:-5"}, {}},
      {{"/PUT:"}, {}},
      {{"/PUT:5", "/PUT:7"}, {.Put = 420}},
      {{"/PUT:15/SEND"}, {.Send = true, .Put = 900}},
      {{"/cfg:other.ini"}, {.Cfg = "OTHER.INI"}},
      {{"/CFG:x.ini/SEND"}, {.Send = true, .Cfg = "X.INI/SEND"}},
      {{"/SEND", "", "/GET"}, Send()},
      {{"", "/SEND"}, {}},
      {{"/HELLO", "/VERBOSE", "SEND"}, {}},
      {{x74 + "/SEND"}, Send()},             // ends at character 79
      {{x74 + "x/SEND"}, {}},                // cut to "/SEN"
      {{"/SEND" + std::string(10000, 'a')}, Send()},
      {{std::string(10000, 'a') + "/SEND"}, {}},
      {{"/CFG:" + std::string(10000, 'n')}, {.Cfg = std::string(74, 'N')}},
      {{"/HANGUP"}, {.HangUp = true}},
      {{"/hangup/send"}, {.Send = true, .HangUp = true}},
      {{"/HANGUP", "/SHUTDOWN"}, {.Shutdown = true, .HangUp = true}},
      // Answered before the command line runs; here they mean nothing.
      {{"--help", "--version", "-h"}, {}},
  };
  for (const TCase& c : cases) {
    std::string name;
    // Cut to 20 characters so that the 10000-character arguments don't flood a failure message.
    for (const std::string& a : c.Arguments) name += "[" + a.substr(0, 20) + "]";
    SCOPED_TRACE(name);
    // Without this, values set by the row before would remain and fail the check that reading sets
    // nothing.
    Reset();
    // Reading alone does nothing: no hang-up, no state set.
    const TCommandLine read = ReadCommandLine(c.Arguments);
    EXPECT_EQ(read.Send, c.Expected.Send);
    EXPECT_EQ(read.Get, c.Expected.Get);
    EXPECT_EQ(read.Shutdown, c.Expected.Shutdown);
    EXPECT_EQ(read.PutSeconds, c.Expected.Put);
    EXPECT_EQ(read.CheckSeconds, c.Expected.Check);
    EXPECT_EQ(read.CfgGiven ? read.Cfg : "NETFERRY.INI", c.Expected.Cfg);
    EXPECT_EQ(read.HangUp, c.Expected.HangUp);
    EXPECT_EQ(loads, 0);
    EXPECT_FALSE(CmdSend || CmdGet || AutoShutdown);
    const bool hangUp = ApplyCommandLine(c.Arguments);
    EXPECT_EQ(CmdSend, c.Expected.Send);
    EXPECT_EQ(CmdGet, c.Expected.Get);
    EXPECT_EQ(AutoShutdown, c.Expected.Shutdown);
    EXPECT_EQ(SendPollInterval, c.Expected.Put);
    EXPECT_EQ(GetPollInterval, c.Expected.Check);
    EXPECT_EQ(ConfigFileName, c.Expected.Cfg);
    EXPECT_EQ(hangUp, c.Expected.HangUp);
    // The hang-up is done at once (without the library it only asks any
    // dial to stop).
    EXPECT_EQ(loads, c.Expected.HangUp ? 1 : 0);
    EXPECT_EQ(StopRequested, c.Expected.HangUp);
  }
}

TEST_F(CommandLineTest, PollingSwitchesRestartTheirStopwatches) {
  platform::clock::UseTestClock({1998, 1, 5, 13, 9, 0, 0});
  PollStopwatch(true).Start();
  // Both start together, so after 5 s each stands at 5. /PUT restarts the first alone; 2 s later
  // that one shows 2, and /CHECK takes the other from 7 back to 0.
  PollStopwatch(false).Start();
  platform::clock::StepTestClock(5000);
  ApplyCommandLine({"/PUT:1"});
  EXPECT_EQ(PollStopwatch(true).Seconds(), 0);
  EXPECT_EQ(PollStopwatch(false).Seconds(), 5);
  platform::clock::StepTestClock(2000);
  ApplyCommandLine({"/CHECK:1"});
  EXPECT_EQ(PollStopwatch(true).Seconds(), 2);
  EXPECT_EQ(PollStopwatch(false).Seconds(), 0);
}

TEST(PollSeconds, SixteenBitsHeldAtTheLimit) {
  EXPECT_EQ(PollSeconds(0), 0);
  EXPECT_EQ(PollSeconds(1), 60);
  EXPECT_EQ(PollSeconds(1092), 65520);
  // 1093 * 60 is 65580, past 65535, so the result is held there instead of wrapping round to 44.
  EXPECT_EQ(PollSeconds(1093), 65535);
  EXPECT_EQ(PollSeconds(9999), 65535);
  EXPECT_EQ(PollSeconds(-1), 0);
  EXPECT_EQ(PollSeconds(-999), 0);
}

}  // namespace
