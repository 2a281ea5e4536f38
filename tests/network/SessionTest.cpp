// Whole sessions against scripted servers on loopback, real clock: only
// bounds are asserted about time.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "netferry/core/Activity.h"
#include "netferry/network/SessionInternal.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/SettingsGuard.h"
#include "tests/sessions/SessionFixture.h"

namespace {

using TLines = std::vector<std::string>;

// Greets, answers QUIT and waits for the close.
peers::TScriptedServer::TScript Greeter(std::atomic<int>* quits = nullptr) {
  // The counter is raised before the 221 goes out, so a session that has read the goodbye finds
  // its QUIT already counted; it is atomic because the script runs beside the test. Any other
  // line, or no line at all, gets no answer, and only the wait for the close is left.
  return [quits](peers::TConnection& c) {
    c.Send("220 peer ready\r\n");
    if (std::optional<std::string> line = c.ReadLine(); line && *line == "QUIT\r\n") {
      if (quits) ++*quits;
      c.Send("221 bye\r\n");
    }
    c.PeerClosed();
  };
}

std::string Port(uint16_t port) { return std::to_string(port); }

}  // namespace

TEST_F(SessionTest, InterimBodyShowsTheWholeConnectionFromOutside) {
  std::atomic<int> quits{0};
  peers::TScriptedServer server(Greeter(&quits));
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 5);
  ASSERT_TRUE(Run(true));
  EXPECT_EQ(Transcript(true), (TLines{"-- Netferry sockets 1.1", "-- Running", "-- Local host ?",
                                     "<- Server IP-address: 127.0.0.1", "<- Opening serviceport " + Port(server.Port()),
                                     "<- Socket ?", "-- Connecting", "<- 220 peer ready", "<- 221 bye"}));
  EXPECT_FALSE(session->Aborted());
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(server.Accepted(), 1);
  // The set-up shows the indicator; nothing is left shown at the end.
  const TLines events = progress.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "waiting 1");
  EXPECT_FALSE(progress.WaitingShown());
  EXPECT_EQ(progress.Countdown(), "");
  EXPECT_EQ(session->Connection().Socket, platform::INVALID_SOCKET);
  EXPECT_EQ(session->Connection().Window, nullptr);
}

TEST_F(SessionTest, CommandsAreEchoedOnlyWhileTheSidesLogIsOpen) {
  peers::TTempDir folder;
  fixtures::TSettingsGuard settings;
  platform::Settings().ProgramDir = folder.Path();
  peers::TScriptedServer server([](peers::TConnection& c) {
    c.Send("+OK POP3 ready\r\n");
    c.ReadLine();
    c.Send("+OK bye\r\n");
    c.PeerClosed();
  });
  peers::TServicesFile services(0, server.Port());
  Configure(false, "127.0.0.1", 5);
  OpenLog(TSide::Receive);
  ASSERT_TRUE(ReceiveLogOpen);
  const bool finished = Run(false);
  CloseLog(TSide::Receive);
  ASSERT_TRUE(finished);
  const TLines lines = Transcript(false);
  const TLines exchange{"-- Connecting", "<- +OK POP3 ready", "-> QUIT", "<- +OK bye"};
  // The receive side reports no unexpected replies.
  EXPECT_NE(std::search(lines.begin(), lines.end(), exchange.begin(), exchange.end()), lines.end());
  for (const std::string& l : lines) EXPECT_EQ(l.find("Error!"), std::string::npos) << l;
  EXPECT_NE(folder.Read("RECEIVE.LOG").find("-> QUIT\r\n<- +OK bye\r\n"), std::string::npos);
}

TEST_F(SessionTest, ServerSettingsAreLookedUpByTheirHostPartAndTheServicePortIsUsed) {
  peers::TScriptedServer server(Greeter());
  peers::TServicesFile services(server.Port(), server.Port());
  struct TCase {
    bool Send;
    const char* Setting;
    TLines Expected;  // from the address on, up to the socket line
  } cases[] = {
      {true, "127.0.0.1", {"<- Server IP-address: 127.0.0.1"}},
      {true, "127.0.0.1:2525", {"<- Server IP-address: 127.0.0.1:2525"}},
      {true, "localhost:2525", {"-> Resolving localhost:2525", "<- Server IP-address: 127.0.0.1"}},
      {false, "localhost", {"-> Resolving localhost", "<- Server IP-address: 127.0.0.1"}},
      {false, "localhost:110:x", {"-> Resolving localhost:110:x", "<- Server IP-address: 127.0.0.1"}},
  };
  int accepted = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Setting);
    Configure(c.Send, c.Setting, 5);
    ASSERT_TRUE(Run(c.Send));
    TLines expected{"-- Netferry sockets 1.1", "-- Running", "-- Local host ?"};
    expected.insert(expected.end(), c.Expected.begin(), c.Expected.end());
    for (const char* line : {"<- Opening serviceport ", "<- Socket ?", "-- Connecting", "<- 220 peer ready",
                             "<- 221 bye"})
      expected.push_back(line);
    expected[expected.size() - 5] += Port(server.Port());
    EXPECT_EQ(Transcript(c.Send), expected);
    EXPECT_FALSE(session->Aborted());
    // Connected to the service's port, whatever the setting said after ":".
    EXPECT_EQ(server.Accepted(), ++accepted);
    EXPECT_EQ(session->Connection().Port, server.Port());
  }
}

TEST_F(SessionTest, UnresolvableHostAbortsWithoutRunningTheBody) {
  peers::TServicesFile services(peers::RefusedPort(), 0);
  Configure(true, "no-such-host.invalid", 30);
  ASSERT_TRUE(Run(true));
  EXPECT_EQ(Transcript(true), (TLines{"-- Netferry sockets 1.1", "-- Running", "-- Local host ?",
                                     "-> Resolving no-such-host.invalid", "<- Server IP-address: 0.0.0.0",
                                     "-- Could not resolve hostname, aborting"}));
  EXPECT_TRUE(session->Aborted());
  EXPECT_FALSE(bodyRan);
  // The failed answer ended the wait, not the time-out.
  EXPECT_LT(endedMs - startedMs, 25000);
  EXPECT_TRUE(session->Connection().HostResolved);
  EXPECT_TRUE(session->Connection().SocketError);
}

TEST_F(SessionTest, UnknownOrSlowServiceFallsBackToTheDefaultPort) {
  // No smtp in the services file: port 25.
  {
    peers::TServicesFile services(0, 0);
    Configure(true, "127.0.0.1", 1);
    Start(true);
    ASSERT_TRUE(log.WaitForLine(true, "<- Opening serviceport 25"));
    session->Abort("stop requested");  // port 25 is none of the test's business
    ASSERT_TRUE(Finish());
    EXPECT_EQ(session->Connection().Port, 25);
  }
  // A look-up that never answers (held): the wait gives up at the time-out
  // and the default port is used; the connection is not aborted by it.
  platform::testing::HoldLookups(true);
  struct TRelease {
    ~TRelease() { platform::testing::HoldLookups(false); }
  } release;
  Configure(false, "127.0.0.1", 1);
  Start(false);
  const bool logged = log.WaitForLine(false, "<- Opening serviceport 110");
  const int64_t loggedMs = RealMs();
  const bool finished = Finish();
  ASSERT_TRUE(logged);
  ASSERT_TRUE(finished);
  // The set-up went on to the connection (to port 110, which soon ends it).
  const TLines lines = Transcript(false);
  const auto port = std::find(lines.begin(), lines.end(), "<- Opening serviceport 110");
  ASSERT_NE(port, lines.end());
  EXPECT_NE(std::find(port, lines.end(), "-- Connecting"), lines.end());
  EXPECT_GE(loggedMs - startedMs, 1900);
  EXPECT_EQ(session->Connection().Port, 110);
  EXPECT_FALSE(session->Connection().ServiceResolved);
}

// SMTPPORT and POPPORT take the place of the services file's port on their
// own side only; the look-up is not even asked (a held one would show).
TEST_F(SessionTest, APortOfTheSettingsIsUsedWithoutALookUp) {
  platform::testing::HoldLookups(true);
  struct TRelease {
    ~TRelease() { platform::testing::HoldLookups(false); }
  } release;
  for (bool send : {true, false}) {
    SCOPED_TRACE(send ? "SMTPPORT" : "POPPORT");
    peers::TScriptedServer server(Greeter());
    peers::TServicesFile services(peers::RefusedPort(), peers::RefusedPort());
    Configure(send, "127.0.0.1", 5);
    (send ? Configuration.SmtpPort : Configuration.PopPort) = server.Port();
    // The other side's key is not this side's business.
    (send ? Configuration.PopPort : Configuration.SmtpPort) = peers::RefusedPort();
    ASSERT_TRUE(Run(send));
    EXPECT_EQ(Transcript(send), (TLines{"-- Netferry sockets 1.1", "-- Running", "-- Local host ?",
                                        "<- Server IP-address: 127.0.0.1", "<- Opening serviceport " + Port(server.Port()),
                                        "<- Socket ?", "-- Connecting", "<- 220 peer ready", "<- 221 bye"}));
    EXPECT_FALSE(session->Aborted());
    EXPECT_FALSE(session->Connection().ServiceResolved);
    EXPECT_LT(endedMs - startedMs, 2000);
    Configuration.SmtpPort = Configuration.PopPort = 0;
  }
}

TEST_F(SessionTest, RefusedConnectionEndsAtOnceWithItsReason) {
  peers::TServicesFile services(peers::RefusedPort(), 0);
  Configure(true, "127.0.0.1", 60);
  ASSERT_TRUE(Run(true));
  const TLines lines = Transcript(true);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "-- Connecting");
  EXPECT_EQ(lines.back(), "-- Could not connect (connection refused)");
  EXPECT_TRUE(session->Aborted());
  EXPECT_FALSE(session->Connection().Connected);
  EXPECT_FALSE(bodyRan);
  // NETTIMEOUT 60, yet over as soon as the refusal came.
  EXPECT_LT(endedMs - startedMs, 5000);
  EXPECT_EQ(progress.Countdown(), "");
}

TEST_F(SessionTest, SilentServerIsGivenUpAfterTheTimeOutWithCountdownAndIndicator) {
  peers::TScriptedServer server([](peers::TConnection& c) { c.WaitForStop(); });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 4);
  std::string line = "untouched";
  int64_t readMs = 0;
  ASSERT_TRUE(RunTimedRead(line, readMs));
  EXPECT_TRUE(session->Aborted());
  EXPECT_EQ(line, "untouched");
  EXPECT_GE(readMs, 4900);
  EXPECT_LT(readMs, 9000);
  // The data wait counts down only after 3 s and shows the indicator after 2 s.
  EXPECT_EQ(progress.Countdowns(), TLines{"0"});
  const TLines events = progress.Events();
  EXPECT_NE(std::find(events.begin() + 1, events.end(), "waiting 1"), events.end());
  EXPECT_FALSE(progress.WaitingShown());
  EXPECT_EQ(progress.Countdown(), "");
}

TEST_F(SessionTest, ServerClosingInTheMiddleOfALineEndsTheReadAtOnce) {
  peers::TScriptedServer server([](peers::TConnection& c) {
    c.Send("220 part of a li");
    c.Close();
  });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 10);
  std::string line = "untouched";
  int64_t readMs = 0;
  ASSERT_TRUE(RunTimedRead(line, readMs));
  EXPECT_EQ(line, "");  // data came: the old text does not survive
  EXPECT_TRUE(session->Closed());
  EXPECT_FALSE(session->Aborted());
  EXPECT_LT(readMs, 5000);
}

TEST_F(SessionTest, OverlongLineWithoutLineEndIsBoundedAndTimesOut) {
  peers::TScriptedServer server([](peers::TConnection& c) {
    c.Send(std::string(600, 'x'));
    c.WaitForStop();
  });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 1);
  std::string line = "untouched";
  ASSERT_TRUE(Run(true, [&](TMailSession& s) { ReadLine(s, line); }));
  EXPECT_TRUE(session->Aborted());
  EXPECT_EQ(line, "");  // data came: the old text does not survive
}

TEST_F(SessionTest, FloodWithoutLineEndsIsReadAndDroppedUntilTheTimeOut) {
  std::atomic<int64_t> flooded{0};
  peers::TScriptedServer server([&](peers::TConnection& c) {
    const std::string block(65536, 'A');
    while (c.Send(block)) flooded += static_cast<int64_t>(block.size());
  });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 1);
  std::string line = "untouched";
  int64_t readMs = 0;
  ASSERT_TRUE(RunTimedRead(line, readMs));
  EXPECT_TRUE(session->Aborted());
  EXPECT_EQ(line, "");  // data came: the old text does not survive
  EXPECT_GE(readMs, 1900);
  EXPECT_LT(readMs, 8000);
  EXPECT_GT(flooded.load(), 255);
}

TEST_F(SessionTest, ResetInTheMiddleOfALineEndsTheReadAtOnceWithoutSpinningOrSigpipe) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);  // a raised SIGPIPE would end the test
  std::promise<void> readStarted;
  peers::TScriptedServer server([&](peers::TConnection& c) {
    c.Send("220 half");
    c.ReadLine();
    c.Reset();
  });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 60);
  std::string line = "untouched";
  int64_t cpuMs = 0, readMs = 0;
  ASSERT_TRUE(Run(true, [&](TMailSession& s) {
    // The server resets once it has this command.
    SendCommand(s, "NOOP");
    const int64_t cpu = ThreadCpuMs();
    const int64_t start = RealMs();
    ReadLine(s, line);
    readMs = RealMs() - start;
    cpuMs = ThreadCpuMs() - cpu;
    // Writing to the reset connection fails quietly.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(platform::send(s.Connection().Socket, "QUIT\r\n", 6, 0), platform::SOCKET_ERROR);
  }));
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(line, "");  // data came: the old text does not survive
  // NETTIMEOUT 60: the reset ended the read, as a close would.
  EXPECT_LT(readMs, 5000);
  EXPECT_LT(cpuMs, 300);
  EXPECT_TRUE(session->Aborted());
  EXPECT_TRUE(session->Connection().Closed);
  EXPECT_EQ(Transcript(true).back(), "-- Connection lost (connection reset)");
}

TEST_F(SessionTest, SocketsThatCannotStartAbortAtOnceWithNothingElseDone) {
  peers::TScriptedServer server(Greeter());
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 5);
  platform::testing::FailStartups(1);
  ASSERT_TRUE(Run(true));
  EXPECT_EQ(Lines(true), TLines{"-- Invalid WinSock"});
  EXPECT_TRUE(session->Aborted());
  EXPECT_FALSE(bodyRan);
  EXPECT_TRUE(progress.Events().empty());
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(SessionTest, AnAddressThatCannotBeConnectedToIsReportedAtOnce) {
  peers::TServicesFile services(25, 0);
  Configure(true, "255.255.255.255", 30);
  ASSERT_TRUE(Run(true));
  const TLines lines = Transcript(true);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "-- Connecting");
  // The system's reason: no route to a broadcast address, or not allowed.
  EXPECT_EQ(lines.back().rfind("-- Could not connect (", 0), 0u) << lines.back();
  EXPECT_TRUE(session->Aborted());
  EXPECT_LT(endedMs - startedMs, 10000);
}
