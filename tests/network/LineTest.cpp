// The line operations against scripted servers: what a line is, how a
// reply ends, what is reported, and how sends reach the server.
#include <future>
#include <random>

#include "netferry/core/Activity.h"
#include "netferry/network/SessionInternal.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/SettingsGuard.h"
#include "tests/peers/TlsPeers.h"
#include "tests/sessions/SessionFixture.h"

namespace {

using TLines = std::vector<std::string>;

// Sends the bytes once connected, then waits for the test to end.
peers::TScriptedServer::TScript Sends(std::string bytes) {
  // The bytes are captured by value because the script runs later, once a client connects, when
  // the caller's string may be gone. Waiting afterwards keeps the connection open, so a read that
  // wants more meets silence and not a close.
  return [bytes](peers::TConnection& c) {
    c.Send(bytes);
    c.WaitForStop();
  };
}

}  // namespace

// The table fits one rule: a line passes quietly when it has at least four characters and either
// starts with 2 or 3 or has "-" in fourth place. So "3540" passes, while "250" is one character
// short and "5555" meets neither condition.
TEST(ReportReplyError, OnlyUnexpectedSmtpRepliesAreReported) {
  struct TCase {
    const char* Line;
    bool Reported;
  } cases[] = {{"220 ready", false}, {"250 OK", false},   {"354 go ahead", false}, {"250-SIZE", false},
               {"421-closing", false}, {"2xyz", false},   {"421 closing", true},   {"250", true},
               {"354", true},          {"35", true},      {"", true},              {"5555", true},
               {"500 what?", true},    {"3540", false}};
  TLogWatch log;
  for (bool send : {true, false}) {
    std::unique_ptr<TMailSession, void (*)(TMailSession*)> session(CreateSession(SideOf(send)), FreeSession);
    for (const TCase& c : cases) {
      log.Clear();
      ReportReplyError(*session, c.Line);
      // On the receive side the expected list is empty for every case, even those marked as
      // reported, since POP3 replies have no such codes.
      const TLines expected = send && c.Reported ? TLines{"<- Error! (" + std::string(c.Line) + ")"} : TLines{};
      EXPECT_EQ(log.Lines(send), expected) << c.Line;
    }
  }
}

TEST(HostPart, IsWhatPrecedesTheFirstColonOrTheAddressInBrackets) {
  EXPECT_EQ(HostPart("mail.example.org"), "mail.example.org");
  EXPECT_EQ(HostPart("mail.example.org:2525"), "mail.example.org");
  // Two colons do not make an address: this is cut to "a", while "2001:db8::1" below comes back
  // whole. A change to the colon handling must keep both results.
  EXPECT_EQ(HostPart("a:b:c"), "a");
  EXPECT_EQ(HostPart(":25"), "");
  EXPECT_EQ(HostPart(""), "");
  // An IPv6 address as it stands, or in brackets with a port after them.
  EXPECT_EQ(HostPart("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(HostPart("[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(HostPart("[2001:db8::1]:587"), "2001:db8::1");
  EXPECT_EQ(HostPart("::1"), "::1");
  EXPECT_EQ(HostPart("[::1]:25"), "::1");
}

TEST(CreateSession, SetsTheSideAndNothingElse) {
  for (bool send : {true, false}) {
    std::unique_ptr<TMailSession, void (*)(TMailSession*)> s(CreateSession(SideOf(send)), FreeSession);
    EXPECT_EQ(s->SendSide(), send);
    EXPECT_EQ(s->Connection().ServiceName, send ? "smtp" : "pop3");
    EXPECT_EQ(s->Connection().DefaultPort, send ? 25 : 110);
    EXPECT_EQ(s->AbortReason(), "");
    const TSessionConnection& c = s->Connection();
    EXPECT_FALSE(s->Aborted() || c.HostResolved || c.ServiceResolved || c.Connected || c.Readable || c.Writable ||
                 s->Closed() || c.SocketError);
    // The invalid handle is compared by name and kept out of the sum below, which covers the
    // fields that start at zero.
    EXPECT_EQ(c.Socket, platform::INVALID_SOCKET);
    EXPECT_EQ(s->LocalHost(), "");
    EXPECT_EQ(c.ServerName, "");
    EXPECT_EQ(c.ServerAddress + c.Port + c.LastShownSecond + c.LastError + c.AsyncHandle, 0u);
  }
}

TEST(Abort, EndsTheSessionAndKeepsTheFirstReason) {
  TMailSession session(TSide::Receive);
  EXPECT_FALSE(session.Aborted());
  session.Abort("time-out");
  session.Abort("stop requested");
  EXPECT_TRUE(session.Aborted());
  EXPECT_EQ(session.AbortReason(), "time-out");
}

TEST_F(SessionTest, ATimeOutAbortsWithItsReason) {
  peers::TScriptedServer server([](peers::TConnection& c) { c.WaitForStop(); });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 1);
  std::string line;
  int64_t readMs = 0;
  ASSERT_TRUE(RunTimedRead(line, readMs));
  EXPECT_EQ(session->AbortReason(), "time-out");
}

// Trailing CRs go, however many, but one inside the line stays. A NUL ends the text, and of 600
// characters the first 255 are kept and the rest dropped up to the line end. The NUL case gives
// its length, 11, because a string built from the bare literal would stop at the NUL.
TEST_F(SessionTest, ReadLineGivesOneServerLineOfAtMost255CharactersWhateverItHolds) {
  struct TCase {
    std::string Sent;
    std::string Line;
  } cases[] = {
      {"plain\r\n", "plain"},
      {"two crs\r\r\n", "two crs"},
      {"lf only\n", "lf only"},
      {"inner\rcr\r\n", "inner\rcr"},
      {"\r\n", ""},
      {std::string("nul\0after\r\n", 11), "nul"},
      {"high \xe9\xff\x80\r\n", "high \xe9\xff\x80"},
      {std::string(600, 'x') + "\r\n", std::string(255, 'x')},
      {std::string(254, 'y') + "\r\n", std::string(254, 'y')},
      {std::string(255, 'z') + "\r\n", std::string(255, 'z')},
      {"after the long ones\r\n", "after the long ones"},
  };
  // The cases travel as one stream over one connection, so a line that took too few or too many
  // bytes would spoil the results after it. That is how the line after the long ones shows that
  // their excess was consumed.
  std::string stream;
  for (const TCase& c : cases) stream += c.Sent;
  peers::TScriptedServer server(Sends(stream));
  // The first port is for the send side's service and the second for the receive side's; this test
  // runs a receive session.
  peers::TServicesFile services(0, server.Port());
  Configure(false, "127.0.0.1", 5);
  TLines read;
  ASSERT_TRUE(Run(false, [&](TMailSession& s) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // The preset text would survive a read that got nothing, so the empty line in the table must
      // really have been read as empty.
      std::string line = "untouched";
      ReadLine(s, line);
      read.push_back(line);
    }
  }));
  ASSERT_EQ(read.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(read[i], cases[i].Line) << i;
  EXPECT_FALSE(session->Aborted());
}

// In the second reply "250-a" continues, "25" is reported but is too short to end anything, and
// "250" is reported and still ends it. Being reported and ending a reply are therefore separate
// decisions.
TEST_F(SessionTest, ReadReplyReadsAMultiLineReplyAsOneAndReportsUnexpectedLines) {
  // A reply code alone ("250", "250 ") is a last line; a shorter line is not.
  peers::TScriptedServer server(Sends(
      "250-first\r\n250-second\r\n250 last\r\n"
      "250-a\r\n25\r\n250\r\n"
      "250 \r\n"
      "421 closing\r\n"));
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 5);
  ASSERT_TRUE(Run(true, [&](TMailSession& s) {
    for (int reply = 1; reply <= 4; ++reply) {
      ReadReply(s);
      // The markers go into the same log as the received lines, so the transcript shows after
      // which line each ReadReply returned.
      WriteActivity(TSide::Send, "-- reply " + std::to_string(reply) + " ended");
    }
  }));
  TLines lines = Transcript(true);
  // Drops the set-up lines up to and including "-- Connecting", which leaves the dialogue alone to
  // compare.
  lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), "-- Connecting") + 1);
  EXPECT_EQ(lines, (TLines{"<- 250-first", "<- 250-second", "<- 250 last", "-- reply 1 ended", "<- 250-a",
                           "<- Error! (25)", "<- 25", "<- Error! (250)", "<- 250", "-- reply 2 ended", "<- 250 ",
                           "-- reply 3 ended", "<- Error! (421 closing)", "<- 421 closing", "-- reply 4 ended"}));
}

TEST_F(SessionTest, AReplyThatNeverEndsEndsTheTaskAtTheTimeOut) {
  struct TCase {
    std::string Line;
    int PauseMs;  // between bursts of 50 lines; 0: a flood
  } cases[] = {{"220-" + std::string(200, 'y') + "\r\n", 0}, {"\r\n", 0}, {"220-slow\r\n", 250}};
  for (const TCase& c : cases) {
    peers::TScriptedServer server([c](peers::TConnection& connection) {
      std::string burst;
      // A flood sends 50 lines at a time, a slow case one line per pause. At 250 ms a line, the 2
      // s time-out allows about 8 lines, far below the 1000 at which the count would cut the
      // reply.
      for (int i = 0; i < (c.PauseMs ? 1 : 50); ++i) burst += c.Line;
      // The bounded read doubles as the pause: nothing is ever sent to it.
      while (connection.Send(burst) && (c.PauseMs == 0 || !connection.ReadLine(c.PauseMs))) {
      }
    });
    peers::TServicesFile services(server.Port(), 0);
    // A flood must be cut by its count of lines alone, however slowly a
    // loaded machine reads it: its time bound is far away.
    const uint16_t netTimeout = c.PauseMs ? 2 : 60;
    Configure(true, "127.0.0.1", netTimeout);
    int64_t replyMs = 0;
    // The run's own bound is 10 s beyond the session's time-out, so a reply that is cut late fails
    // the checks below and not the wait for the task.
    ASSERT_TRUE(Run(true, [&](TMailSession& s) {
      const int64_t start = RealMs();
      ReadReply(s);
      replyMs = RealMs() - start;
    }, (netTimeout + 10) * 1000)) << c.Line;
    EXPECT_TRUE(session->Aborted());
    TLines lines = Lines(true);
    lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), "-- Connecting") + 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-- Reply too long, aborting"), 1) << c.Line;
    // Error reports also begin with "<- " and must be left out: an empty line is both reported and
    // shown, and would otherwise count twice.
    const auto received =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("<- ", 0) == 0 && l.rfind("<- Error!", 0) != 0; });
    if (c.PauseMs) {
      // Ended by the time: 2 s of lines, a few of them only.
      EXPECT_GE(replyMs, 2000);
      EXPECT_LT(received, 100);
    } else {
      EXPECT_EQ(received, 1000) << c.Line;
    }
    EXPECT_LT(replyMs, netTimeout * 1000 + 3000);
  }
}

TEST_F(SessionTest, AReplyOfMoreThanAThousandLinesIsCutThere) {
  std::string stream;
  for (int i = 0; i < 1500; ++i) stream += "250-line " + std::to_string(i) + "\r\n";
  stream += "250 end\r\n";
  peers::TScriptedServer server(Sends(stream));
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 60);
  ASSERT_TRUE(Run(true, [&](TMailSession& s) { ReadReply(s); }));
  EXPECT_TRUE(session->Aborted());
  TLines lines = Transcript(true);
  lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), "-- Connecting") + 1);
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines[999], "<- 250-line 999");
  EXPECT_EQ(lines[1000], "-- Reply too long, aborting");
}

TEST_F(SessionTest, CommandsReachTheServerAtOnceWhileContentIsGatheredUntilTheReplyIsAwaited) {
  peers::TTempDir folder;
  fixtures::TSettingsGuard settings;
  platform::Settings().ProgramDir = folder.Path();
  std::promise<void> commandArrived;
  std::promise<std::string> content;
  peers::TScriptedServer server([&](peers::TConnection& c) {
    // The promise is fulfilled only by the exact command, so other bytes arriving first would
    // leave the client's wait to run out.
    if (c.ReadLine() == "NOOP\r\n") commandArrived.set_value();
    std::string all;
    while (std::optional<std::string> line = c.ReadLine()) {
      all += *line;
      if (*line == ".\r\n") break;
    }
    content.set_value(all);
    c.Send("250 stored\r\n");
    c.WaitForStop();
  });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 5);
  std::string expected;
  std::size_t mostPending = 0;
  std::string reply;
  bool commandSeen = false;
  // Commands are echoed only while their side's log is open, so it has to be opened before the run
  // for "-> NOOP" to appear.
  OpenLog(TSide::Send);
  const bool finished = Run(true, [&](TMailSession& s) {
    // A command, with the log open: at the server without any read.
    SendCommand(s, "NOOP");
    // This waits inside the body, before anything is read. A command that was merely gathered
    // would still be on the client's side here, and the wait would fail.
    commandSeen = commandArrived.get_future().wait_for(std::chrono::milliseconds(TestBoundMs)) ==
                  std::future_status::ready;
    // Mail content.
    for (int i = 0; i < 5000; ++i) {
      const std::string line = std::to_string(i) + std::string(70, 'B');
      SendContent(s, line);
      expected += line + "\r\n";
      // Sampled after each line, as the amount waiting may rise and fall many times: the 5000
      // lines come to about 379,000 bytes.
      mostPending = std::max(mostPending, platform::PendingSendBytes(s.Connection().Socket));
    }
    SendContent(s, ".");
    expected += ".\r\n";
    // The server answers only after it has the "." line, so the read must first push out what is
    // still gathered; otherwise both ends would wait until the time-out.
    ReadLine(s, reply);
  });
  // Closed before the assertion, which leaves the test on failure and would otherwise leave the
  // log open for later tests.
  CloseLog(TSide::Send);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(commandSeen);
  EXPECT_EQ(reply, "250 stored");
  auto received = content.get_future();
  // The bounded wait comes before get(), which would block forever if the final "." never reached
  // the server.
  ASSERT_EQ(received.wait_for(std::chrono::milliseconds(TestBoundMs)), std::future_status::ready);
  EXPECT_EQ(received.get(), expected);
  EXPECT_GT(mostPending, 0u);
  EXPECT_LE(mostPending, platform::SendGatherLimit);
  // Only the command was echoed; content never is.
  const TLines lines = Lines(true);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "-> NOOP"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("-> 1", 0) == 0; }),
            0);
}

TEST_F(SessionTest, ALineAlwaysEndsInCrLfEvenWhenTooLong) {
  // The first line the server gets of what Send sends, and the reply read.
  const auto firstLine = [this](const std::function<void(TMailSession&)>& Send, std::string& reply) {
    // Declared before the server, and so destroyed after it, because the script holds a reference
    // to this promise.
    std::promise<std::string> received;
    peers::TScriptedServer server([&](peers::TConnection& c) {
      received.set_value(c.ReadLine().value_or("nothing"));
      c.Send("250 ok\r\n");
      c.WaitForStop();
    });
    peers::TServicesFile services(server.Port(), 0);
    Configure(true, "127.0.0.1", 5);
    EXPECT_TRUE(Run(true, [&](TMailSession& s) {
      Send(s);
      ReadLine(s, reply);
    }));
    auto line = received.get_future();
    // "none" means that the script delivered nothing within the bound, "nothing" that it ran but
    // its read gave no line.
    if (line.wait_for(std::chrono::milliseconds(TestBoundMs)) != std::future_status::ready) return std::string("none");
    return line.get();
  };
  std::string reply;
  const std::string content = firstLine([](TMailSession& s) { SendContent(s, std::string(300, 'L')); }, reply);
  EXPECT_EQ(reply, "250 ok");
  // Content is cut to 253 characters so that CR LF still fits: 253 + 2 = 255.
  EXPECT_EQ(content, std::string(253, 'L') + "\r\n");

  // A command is cut by its caller only: a log-in response may be far
  // longer than a line of mail content.
  const std::string response(12288, 'R');
  EXPECT_EQ(firstLine([&](TMailSession& s) { SendCommand(s, response); }, reply), response + "\r\n");
}

// Two promises fix the order: the lines are gathered, then the server resets, and only then does
// the client read. Without the second wait the flush could still succeed, and the failure would
// turn up elsewhere.
TEST_F(SessionTest, AFailureFoundAtTheFlushAbortsTheSession) {
  std::promise<void> reset;
  std::promise<void> gathered;
  peers::TScriptedServer server([&](peers::TConnection& c) {
    gathered.get_future().wait();
    c.Reset();
    reset.set_value();
    c.WaitForStop();
  });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 10);
  std::size_t pending = 0;
  int64_t readMs = 0;
  std::string line = "untouched";
  ASSERT_TRUE(Run(true, [&](TMailSession& s) {
    for (int i = 0; i < 10; ++i) SendContent(s, "content line");
    pending = platform::PendingSendBytes(s.Connection().Socket);
    gathered.set_value();
    reset.get_future().wait();
    const int64_t start = RealMs();
    ReadLine(s, line);
    readMs = RealMs() - start;
  }));
  // "content line" has 12 characters, 14 with CR LF, so ten of them make 140 bytes and none has
  // left yet.
  EXPECT_EQ(pending, 10u * 14u);
  EXPECT_TRUE(session->Aborted());
  EXPECT_EQ(line, "untouched");
  // Ended by the failure, not by the time-out.
  EXPECT_LT(readMs, 5000);
}

TEST_F(SessionTest, ArbitraryServerBytesNeverGiveMoreThanOneBoundedLinePerServerLine) {
  // Random bytes, line ends, CRs and NULs among them, then the end.
  std::mt19937 random(20240506);
  std::string stream;
  int lineEnds = 0;
  for (int i = 0; i < 200000; ++i) {
    const int pick = static_cast<int>(random() % 100);
    const char c = pick < 2 ? '\n' : pick < 4 ? '\r' : pick < 6 ? '\0' : static_cast<char>(random() % 256);
    // Counts by the resulting byte and not by the pick, since the random bytes can be line feeds
    // too. Together that gives roughly 4,700 lines in 200,000 bytes.
    if (c == '\n') ++lineEnds;
    stream += c;
  }
  stream += "\n";
  ++lineEnds;
  peers::TScriptedServer server([stream](peers::TConnection& c) {
    c.Send(stream);
    c.Close();
  });
  peers::TServicesFile services(0, server.Port());
  Configure(false, "127.0.0.1", 5);
  int lines = 0;
  bool bounded = true, closedAtEnd = false;
  ASSERT_TRUE(Run(false, [&](TMailSession& s) {
    while (!s.Aborted() && lines < lineEnds) {
      std::string line = "\x01 no line";
      ReadLine(s, line);
      // The preset text still being there means that the read got no data, which ends the loop
      // before the count is reached and fails the comparison below.
      if (line == "\x01 no line") break;
      ++lines;
      bounded = bounded && line.size() <= 255 && line.find('\0') == std::string::npos &&
                (line.empty() || (line.back() != '\r' && line.back() != '\n'));
    }
    // The close is reported once the last byte has been read.
    platform::ProcessMessages();
    closedAtEnd = s.Closed();
  }, 60000));
  EXPECT_TRUE(bounded);
  // Equal counts show that no overlong line was handed out in pieces and that no empty one was
  // skipped.
  EXPECT_EQ(lines, lineEnds);
  EXPECT_TRUE(closedAtEnd);
  EXPECT_FALSE(session->Aborted());
}

TEST_F(SessionTest, BytesAfterALineStayInTheReaderForABodyThatReadsTextItself) {
  peers::TScriptedServer server(Sends("+OK message follows\r\nSubject: x\r\n\r\nbody\r\n.\r\n"));
  peers::TServicesFile services(0, server.Port());
  Configure(false, "127.0.0.1", 5);
  std::string status, rest;
  ASSERT_TRUE(Run(false, [&](TMailSession& s) {
    ReadLine(s, status);
    TSessionReader& reader = s.Reader();
    // The end mark is sought in all the text so far, not just in the newest bytes, because it may
    // arrive split between two fills.
    while (rest.find("\r\n.\r\n") == std::string::npos && FillReader(s)) {
      rest.append(reader.Data(), reader.Available());
      // Taken only after the copy, since taking gives the bytes up; if they were not taken, the
      // next round would append them again.
      reader.Take(reader.Available());
    }
  }));
  EXPECT_EQ(status, "+OK message follows");
  EXPECT_EQ(rest, "Subject: x\r\n\r\nbody\r\n.\r\n");
}

// What a server sends in the clear along with its go-ahead is no reply of
// the protected dialogue: the session's reader drops it with the socket's.
TEST_F(SessionTest, BytesInTheClearAfterTheTlsGoAheadAreNeverRead) {
  peers::TTlsServer server(peers::TTlsServer::TMode::StartTls);
  ASSERT_TRUE(server.Running());
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 10);
  // The server's certificate is checked against this test authority, which StartTls needs in order
  // to report it as verified.
  Configuration.TlsCaFile = peers::TTestCa::Get().CaFile();
  std::string goAhead, reply;
  bool verified = false;
  ASSERT_TRUE(Run(true, [&](TMailSession& s) {
    ReadReply(s);
    SendCommand(s, "STARTTLS");
    ReadLine(s, goAhead);
    verified = StartTls(s);
    SendCommand(s, "hello");
    ReadLine(s, reply);
  }));
  EXPECT_EQ(goAhead, "220 go ahead");
  EXPECT_TRUE(verified);
  // Clear bytes left in the reader would be returned here first, ahead of the answer to "hello".
  EXPECT_EQ(reply, "got hello");
}
