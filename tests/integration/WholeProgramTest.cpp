// The built program, headless, against servers on loopback: the send task
// delivers and books, the get task retrieves, saves and decodes, and both
// end as usual.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Program.h"
#include "tests/peers/Peers.h"

namespace {

using TLines = std::vector<std::string>;

// The exit code starts at -1, which no expectation in these tests accepts.
struct TRun {
  int ExitCode = -1;  // 1000 + N: ended by signal N
  TLines Lines;       // standard output, then standard error, by line
  int64_t Ms = 0;
};

// netferry with the arguments, its program folder and services file given,
// until it ends by itself.
TRun RunProgram(const peers::TTempDir& folder, const std::string& services, const std::vector<std::string>& args) {
  // The services file travels in W32_SERVICES, so the program looks up the peers' ports there and
  // not in the system's file. A run gets thirty seconds.
  const fixtures::TRun ran =
      fixtures::RunProgram({"netferry", folder.Path(), args, {"W32_SERVICES=" + services}, {}}, 30000);
  TRun run;
  // A run that hit the limit has no exit code of its own; -1 keeps it from passing for one that
  // ended by itself.
  run.ExitCode = ran.TimedOut ? -1 : ran.ExitCode;
  run.Ms = ran.Ms;
  // Standard error is put behind standard output, so the order of lines holds within each stream
  // but not between the two.
  const std::string out = ran.Out + ran.Err;
  std::size_t from = 0;
  // Only text ended by a line feed becomes a line; a remainder after the last one is dropped.
  for (std::size_t lf; (lf = out.find('\n', from)) != std::string::npos; from = lf + 1)
    run.Lines.push_back(out.substr(from, lf - from));
  return run;
}

// The lines of one memo (SendActivity or GetActivity) as the headless
// renderer writes them.
TLines Memo(const TRun& run, const std::string& memo) {
  TLines lines;
  // The space after the name belongs to the prefix and is cut with it: "GetActivity -- Done"
  // becomes "-- Done".
  for (const std::string& l : run.Lines)
    if (l.rfind(memo + " ", 0) == 0) lines.push_back(l.substr(memo.size() + 1));
  return lines;
}

// The lines from the first that begins with head.
TLines From(const TLines& lines, const std::string& head) {
  // If no line begins with head the result is empty, so callers check the size before they index
  // into it.
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  return TLines(it, lines.end());
}

}  // namespace

TEST(WholeProgram, GetTaskRetrievesFromDovecotSavesDecodesAndDeletes) {
  peers::TPop3Server pop3;
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  // Control bytes and 0xff at the end would show any text conversion on the way. These 23 bytes
  // are the 32 Base64 characters of the attachment below, with one "=" as padding; the two must be
  // changed together.
  const std::string data = "FidoNet packet bytes\x01\x02\xff";
  pop3.AddMessage(
      "From: uplink@example.org\r\nSubject: packet\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=_b_=\"\r\n\r\n--=_b_=\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--=_b_=\r\nContent-Type: application/octet-stream; name=\"00E60096.PKT\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nRmlkb05ldCBwYWNrZXQgYnl0ZXMBAv8=\r\n--=_b_=--\r\n");
  peers::TServicesFile services(0, pop3.Port());
  peers::TTempDir folder;
  mkdir((folder / "IN").c_str(), 0755);
  mkdir((folder / "MAIL").c_str(), 0755);
  // The server address carries ":2525" although Dovecot listens elsewhere. The lines expected
  // below show the address reported as written, while the port opened is the one from the services
  // file.
  folder.Write("NETFERRY.INI", "POPSERVER 127.0.0.1:2525\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\nNETTIMEOUT 10\r\n"
                               "INBOUND " + (folder / "IN") + "\r\nSAVEEMAIL " + (folder / "MAIL") +
                               "\r\nEMAILARRIVED " + (folder / "ARRIVED") + "\r\n");
  // The filter selects the message by the beginning of its From address.
  folder.Write("NETFERRY.FLT", "FROM uplink@\r\n");
  const TRun run = RunProgram(folder, services.Path(), {"/GET", "/SHUTDOWN"});
  EXPECT_EQ(run.ExitCode, 0);
  const TLines lines = From(Memo(run, "GetActivity"), "<- Server IP-address: ");
  // Lines up to index 7 are read below, so a shorter dialogue has to stop the test here.
  ASSERT_GE(lines.size(), 8u) << ::testing::PrintToString(run.Lines);
  EXPECT_EQ(lines[0], "<- Server IP-address: 127.0.0.1:2525");
  EXPECT_EQ(lines[1], "<- Opening serviceport " + std::to_string(pop3.Port()));
  EXPECT_EQ(lines[3], "-- Connecting");
  EXPECT_EQ(lines[4].rfind("<- +OK ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "-> USER user");
  EXPECT_EQ(lines[7], "-> PASS [PASSWORD]");
  // 309 is the length of the message added above, with two bytes for each line end. Any edit to
  // that text changes the number.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-- Messages waiting: 1 (309b)"), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-- Decoding 00E60096.PKT"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-- Done"), lines.end());
  EXPECT_EQ(folder.Read("IN/00E60096.PKT"), data) << ::testing::PrintToString(run.Lines);
  EXPECT_NE(folder.Read("MAIL/00000001.TXT").find("Subject: packet\r\n"), std::string::npos);
  // The length is given because the string holds zero bytes and would otherwise end after the
  // first byte. The four bytes are 1 with the low byte first, matching the copy saved as
  // 00000001.TXT.
  EXPECT_EQ(folder.Read("MAIL/HIGHEST.DAT"), std::string("\x01\0\0\0", 4));
  struct stat flag;
  EXPECT_EQ(stat((folder / "ARRIVED").c_str(), &flag), 0);
  // RECEIVE.LOG has the dialogue but not what the message text logged.
  const std::string log = folder.Read("RECEIVE.LOG");
  // POP3 removes marked messages only at QUIT, so the server's answer to it is the proof that the
  // deletion took effect.
  EXPECT_NE(log.find("-> DELE 1\r\n-> QUIT\r\n<- +OK Logging out, messages deleted.\r\n-- Done\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("-- Decoding"), std::string::npos) << log;
  // The leading space and the small letters matter: "-> PASS [PASSWORD]" does not match, while the
  // real password after the command would.
  EXPECT_EQ(log.find(" pass"), std::string::npos) << log;
}

TEST(WholeProgram, SendTaskDeliversTheFileToAiosmtpdAndBooksIt) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  peers::TServicesFile services(smtp.Port(), 0);
  peers::TTempDir folder;
  mkdir((folder / "out").c_str(), 0755);
  mkdir((folder / "files").c_str(), 0755);
  folder.Write("files/nodelist.zip", std::string(1000, 'x'));
  folder.Write("out/00e60001.flo", folder / "files/nodelist.zip" + "\r\n");
  folder.Write("NETFERRY.INI", "OUTBOUND " + (folder / "out") +
                                   "\r\nHOST localhost\r\nOURZONE 2\r\nFROMEMAIL gate@example.net\r\n"
                                   "REDIRECT 2:230/1 node1@example.org Node One\r\nNETTIMEOUT 10\r\n");
  const TRun run = RunProgram(folder, services.Path(), {"/SEND", "/SHUTDOWN"});
  EXPECT_EQ(run.ExitCode, 0);
  const TLines lines = From(Memo(run, "SendActivity"), "-- Connecting");
  const std::string flow = folder / "out/00e60001.flo";
  const std::string file = folder / "files/nodelist.zip";
  // Each entry is the beginning of a line, which leaves open what varies, such as the connection
  // time. Entries are compared by position, so one extra line in the dialogue shifts all that
  // follow.
  const TLines expected{"-- Connecting", "<- 220 peer.test", "-> HELO", "<- 250 peer.test", "-> RSET", "<- 250 OK",
                        "-> MAIL FROM:<gate@example.net>", "<- 250 OK", "-> RCPT TO:<node1@example.org>",
                        "<- 250 OK", "-> DATA", "<- 354 ", "-- No header file defined", "-- Sending NODELIST.ZIP 1000b",
                        "<- 250 OK", "-- Message sent!", "-- Removing file from flowfile ", "-- We were connected for ",
                        "-> QUIT", "<- 221 ", "-- Done", "-- Logfile closed "};
  // Further lines after the last expected one are allowed.
  ASSERT_GE(lines.size(), expected.size()) << ::testing::PrintToString(run.Lines);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i] << " is not " << expected[i];
  ASSERT_EQ(smtp.Mails().size(), 1u);
  EXPECT_NE(smtp.Mails()[0].find("name=NODELIST.ZIP\r\n"), std::string::npos) << smtp.Mails()[0];
  // The flow file named only the sent file: it is gone, the file stays.
  EXPECT_NE(access(flow.c_str(), F_OK), 0);
  // The flow line has no "^" before the path, the mark that has a file removed once it is sent.
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
  // Mail content and the lines written while it went are in the memo only.
  const std::string log = folder.Read("SEND.LOG");
  EXPECT_EQ(log.find("-- Sending "), std::string::npos) << log;
  EXPECT_NE(log.find("-> DATA\r\n<- 354 "), std::string::npos) << log;
  // The two lines are neighbours in the log as well, so nothing logged for the mail's content has
  // slipped in between.
  EXPECT_NE(log.find("<- 250 OK\r\n-- Message sent!\r\n"), std::string::npos) << log;
}

TEST(WholeProgram, RefusedConnectionEndsTheTaskAtOnceWithItsReason) {
  peers::TServicesFile services(0, peers::RefusedPort());
  peers::TTempDir folder;
  folder.Write("NETFERRY.INI", "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\nNETTIMEOUT 60\r\n");
  const TRun run = RunProgram(folder, services.Path(), {"/GET", "/SHUTDOWN"});
  // The get did not complete.
  ASSERT_EQ(run.ExitCode, 5);
  const TLines lines = From(Memo(run, "GetActivity"), "-- Connecting");
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(run.Lines);
  EXPECT_EQ(lines[1], "-- Could not connect (connection refused)");
  EXPECT_EQ(lines[2], "-- Done");
  // NETTIMEOUT 60: over as soon as the refusal came.
  EXPECT_LT(run.Ms, 10000);
}

TEST(WholeProgram, AutodialDialsASimulatedEntrySendsAndGetsThenHangsUp) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  peers::TPop3Server pop3;
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  peers::TServicesFile services(smtp.Port(), pop3.Port());
  peers::TTempDir folder;
  mkdir((folder / "out").c_str(), 0755);
  mkdir((folder / "files").c_str(), 0755);
  folder.Write("files/nodelist.zip", std::string(1000, 'x'));
  folder.Write("out/00e60001.flo", folder / "files/nodelist.zip" + "\r\n");
  folder.Write("NETFERRY.INI", "OUTBOUND " + (folder / "out") +
                                   "\r\nHOST 127.0.0.1\r\nOURZONE 2\r\n"
                                   "REDIRECT 2:230/1 node1@example.org Node One\r\nNETTIMEOUT 10\r\n"
                                   "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\n"
                                   "AUTODIAL 2\r\nCONNECTTIME 10\r\n");
  // AUTODIAL 2 picks the second entry, counting from one. The first is busy, so a count from the
  // wrong end or start would not reach a connection.
  folder.Write("phonebook", "[Office]\nSimulate = busy\n[Provider]\nSimulate = connected after 1 second\n");
  // The library beside the program does the dialling.
  const TRun run = RunProgram(folder, services.Path(), {"/AUTO", "/SHUTDOWN"});
  EXPECT_EQ(run.ExitCode, 0);
  const TLines get = Memo(run, "GetActivity");
  // Dialling is reported in the get side's memo, even though the send task uses the same
  // connection.
  const TLines dial = From(get, "-- Dial entry: ");
  ASSERT_GE(dial.size(), 3u) << ::testing::PrintToString(run.Lines);
  EXPECT_EQ(dial[0], "-- Dial entry: Provider");
  EXPECT_EQ(dial[1], "-- Dialling network...");
  EXPECT_EQ(dial[2].rfind("-- Connected to network (", 0), 0u) << dial[2];
  // Both tasks reached their servers after the dial, and the last one to
  // end hung up the connection this program dialled.
  const TLines send = Memo(run, "SendActivity");
  EXPECT_NE(std::find(send.begin(), send.end(), "-> QUIT"), send.end()) << ::testing::PrintToString(send);
  EXPECT_NE(std::find(get.begin(), get.end(), "-> QUIT"), get.end()) << ::testing::PrintToString(get);
  const TLines end = From(get, "-- Hanging up own connection");
  ASSERT_FALSE(end.empty()) << ::testing::PrintToString(get);
  // Two tasks end but the line may come only once: a hang-up by the first to finish would cut off
  // the other.
  EXPECT_EQ(std::count(get.begin(), get.end(), "-- Hanging up own connection"), 1);
  // The shutdown line closes the memo, so the hang-up came before the program ended itself.
  EXPECT_EQ(end.back(), "-- AUTOMATIC SHUTDOWN");
  EXPECT_EQ(std::find(get.begin(), get.end(), "-- Could not mimimize connect window"), get.end());
}

// A run killed (kill -9) between two mails of one flow file: the first
// mail's line is already marked sent in place and synced, the second mail's
// busy file holds the dead run's id. The next run takes the busy file back,
// sends what is left, and the marked file does not go again.
TEST(WholeProgram, ARunKilledBetweenTwoMailsOfOneFlowFileIsFinishedByTheNext) {
  // Takes the first mail, then never answers the next RSET: the run is
  // surely between the two mails when it is killed.
  std::atomic<int> resets{0};
  std::atomic<int> mails{0};
  peers::TScriptedServer stalling([&](peers::TConnection& c) {
    c.Send("220 script.test ESMTP\r\n");
    while (auto line = c.ReadLine()) {
      if (line->starts_with("RSET") && ++resets == 2) return c.WaitForStop();
      if (line->starts_with("DATA")) {
        c.Send("354 Go ahead\r\n");
        while (auto content = c.ReadLine())
          if (*content == ".\r\n") break;
        ++mails;
      }
      c.Send("250 OK\r\n");
    }
  });
  peers::TTempDir folder;
  mkdir((folder / "out").c_str(), 0755);
  mkdir((folder / "files").c_str(), 0755);
  std::string flow;
  for (const char* name : {"a.zip", "b.zip", "c.zip"}) {
    folder.Write(std::string("files/") + name, std::string(1000, name[0]));
    flow += "^" + (folder / "files/") + name + "\r\n";
  }
  folder.Write("out/00e60001.flo", flow);
  const std::string ini = "OUTBOUND " + (folder / "out") +
                          "\r\nHOST localhost\r\nOURZONE 2\r\nFROMEMAIL gate@example.net\r\n"
                          "REDIRECT 2:230/1 node1@example.org Node One\r\nNETTIMEOUT 20\r\n";
  folder.Write("NETFERRY.INI", ini);

  peers::TServicesFile first(stalling.Port(), 0);
  pid_t killed = 0;
  const fixtures::TRun run = fixtures::RunProgram(
      {"netferry", folder.Path(), {"/SEND", "/SHUTDOWN"}, {"W32_SERVICES=" + first.Path()}, {}}, 30000,
      [&](pid_t pid, const std::string& out) {
        std::size_t count = 0;
        for (std::size_t at = 0; (at = out.find("SendActivity -> RSET\n", at)) != std::string::npos; ++at) ++count;
        if (count == 2 && killed == 0) {
          ::kill(pid, SIGKILL);
          killed = pid;
        }
      });
  stalling.Stop();
  ASSERT_NE(killed, 0) << run.Out;
  EXPECT_EQ(run.ExitCode, 1000 + SIGKILL);
  EXPECT_EQ(mails.load(), 1);
  // Only the first byte of the sent line changed; its file went as "^" asks.
  std::string marked = flow;
  marked[0] = '~';
  EXPECT_EQ(folder.Read("out/00e60001.flo"), marked);
  EXPECT_NE(access((folder / "files/a.zip").c_str(), F_OK), 0);
  EXPECT_EQ(folder.Read("out/00e60001.bsy"), std::to_string(killed) + "\n");

  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  peers::TServicesFile second(smtp.Port(), 0);
  const TRun next = RunProgram(folder, second.Path(), {"/SEND", "/SHUTDOWN"});
  EXPECT_EQ(next.ExitCode, 0);
  const TLines lines = Memo(next, "SendActivity");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("-- Removing stale busy file ") && l.ends_with("OUT\\00e60001.bsy");
                          }),
            1)
      << ::testing::PrintToString(lines);
  const std::vector<std::string> sent = smtp.Mails();
  ASSERT_EQ(sent.size(), 2u);
  auto mailsOf = [&](const std::string& name) {
    return std::count_if(sent.begin(), sent.end(),
                         [&](const std::string& mail) { return mail.find("name=" + name + "\r\n") != std::string::npos; });
  };
  EXPECT_EQ(mailsOf("B.ZIP"), 1);
  EXPECT_EQ(mailsOf("C.ZIP"), 1);
  EXPECT_EQ(mailsOf("A.ZIP"), 0);
  // The dead run's mark stays, as a mailer's mark would; nothing is live.
  EXPECT_EQ(folder.Read("out/00e60001.flo"), "~" + flow.substr(1, flow.find('\n')));
  EXPECT_EQ(fixtures::ListNames(folder / "out"), TLines{"00e60001.flo"});
  EXPECT_EQ(fixtures::ListNames(folder / "files"), TLines{});
}
