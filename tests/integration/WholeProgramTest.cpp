// The built program, headless, against servers on loopback: the send and
// get tasks run a real connection (the interim body: greeting, QUIT) and
// end as usual.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fixtures/Program.h"
#include "tests/peers/Peers.h"

namespace {

using TLines = std::vector<std::string>;

struct TRun {
  int ExitCode = -1;  // 1000 + N: ended by signal N
  TLines Lines;       // standard output, then standard error, by line
  int64_t Ms = 0;
};

// netferry with the arguments, its program folder and services file given,
// until it ends by itself.
TRun RunProgram(const peers::TTempDir& folder, const std::string& services, const std::vector<std::string>& args) {
  const fixtures::TRun ran =
      fixtures::RunProgram({"netferry", folder.Path(), args, {"W32_SERVICES=" + services}, {}}, 30000);
  TRun run;
  run.ExitCode = ran.TimedOut ? -1 : ran.ExitCode;
  run.Ms = ran.Ms;
  const std::string out = ran.Out + ran.Err;
  std::size_t from = 0;
  for (std::size_t lf; (lf = out.find('\n', from)) != std::string::npos; from = lf + 1)
    run.Lines.push_back(out.substr(from, lf - from));
  return run;
}

// The lines of one memo (SendActivity or GetActivity) as the headless
// renderer writes them.
TLines Memo(const TRun& run, const std::string& memo) {
  TLines lines;
  for (const std::string& l : run.Lines)
    if (l.rfind(memo + " ", 0) == 0) lines.push_back(l.substr(memo.size() + 1));
  return lines;
}

// The lines from the first that begins with head.
TLines From(const TLines& lines, const std::string& head) {
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  return TLines(it, lines.end());
}

}  // namespace

TEST(WholeProgram, GetTaskConnectsToDovecotReadsTheGreetingAndQuits) {
  peers::TPop3Server pop3;
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  peers::TServicesFile services(0, pop3.Port());
  peers::TTempDir folder;
  folder.Write("NETFERRY.INI", "POPSERVER 127.0.0.1:2525\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\nNETTIMEOUT 10\r\n");
  const TRun run = RunProgram(folder, services.Path(), {"/GET", "/SHUTDOWN"});
  EXPECT_EQ(run.ExitCode, 0);
  const TLines lines = From(Memo(run, "GetActivity"), "<- Server IP-address: ");
  ASSERT_GE(lines.size(), 8u) << ::testing::PrintToString(run.Lines);
  EXPECT_EQ(lines[0], "<- Server IP-address: 127.0.0.1:2525");
  EXPECT_EQ(lines[1], "<- Opening serviceport " + std::to_string(pop3.Port()));
  EXPECT_EQ(lines[3], "-- Connecting");
  EXPECT_EQ(lines[4].rfind("<- +OK ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "-> QUIT");
  // Not logged in, Dovecot says so without a full stop.
  EXPECT_EQ(lines[6], "<- +OK Logging out");
  EXPECT_EQ(lines[7], "-- Done");
  const std::string log = folder.Read("RECEIVE.LOG");
  EXPECT_NE(log.find("-> QUIT\r\n<- +OK Logging out\r\n-- Done\r\n"), std::string::npos) << log;
}

TEST(WholeProgram, SendTaskConnectsToAiosmtpdReadsTheGreetingAndQuits) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  peers::TServicesFile services(smtp.Port(), 0);
  peers::TTempDir folder;
  mkdir((folder / "out").c_str(), 0755);
  mkdir((folder / "files").c_str(), 0755);
  folder.Write("files/nodelist.zip", std::string(1000, 'x'));
  folder.Write("out/00e60001.flo", folder / "files/nodelist.zip" + "\r\n");
  folder.Write("NETFERRY.INI", "OUTBOUND " + (folder / "out") +
                                   "\r\nHOST localhost\r\nOURZONE 2\r\n"
                                   "REDIRECT 2:230/1 node1@example.org Node One\r\nNETTIMEOUT 10\r\n");
  const TRun run = RunProgram(folder, services.Path(), {"/SEND", "/SHUTDOWN"});
  EXPECT_EQ(run.ExitCode, 0);
  const TLines lines = From(Memo(run, "SendActivity"), "-> Resolving ");
  ASSERT_GE(lines.size(), 9u) << ::testing::PrintToString(run.Lines);
  EXPECT_EQ(lines[0], "-> Resolving localhost");
  EXPECT_EQ(lines[1], "<- Server IP-address: 127.0.0.1");
  EXPECT_EQ(lines[2], "<- Opening serviceport " + std::to_string(smtp.Port()));
  EXPECT_EQ(lines[4], "-- Connecting");
  EXPECT_EQ(lines[5].rfind("<- 220 peer.test", 0), 0u) << lines[5];
  EXPECT_EQ(lines[6], "-> QUIT");
  EXPECT_EQ(lines[7].rfind("<- 221 ", 0), 0u) << lines[7];
  EXPECT_EQ(lines[8], "-- Done");
  // Nothing is delivered by the interim body.
  EXPECT_TRUE(smtp.Mails().empty());
}

TEST(WholeProgram, RefusedConnectionEndsTheTaskAtTheTimeOutWithoutAMessage) {
  peers::TServicesFile services(0, peers::RefusedPort());
  peers::TTempDir folder;
  folder.Write("NETFERRY.INI", "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\nNETTIMEOUT 1\r\n");
  const TRun run = RunProgram(folder, services.Path(), {"/GET", "/SHUTDOWN"});
  ASSERT_EQ(run.ExitCode, 0);
  const TLines lines = From(Memo(run, "GetActivity"), "-- Connecting");
  ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(run.Lines);
  EXPECT_EQ(lines[1], "-- Done");
  // NETTIMEOUT 1: the connection is given up after two seconds.
  EXPECT_GE(run.Ms, 2000);
  EXPECT_LT(run.Ms, 15000);
}
