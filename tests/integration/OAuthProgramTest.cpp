// The built program with OAuth 2.0 bearer tokens and password commands, as
// a sysop at one of the large providers sets it up: the token comes from a
// command at every session, the log-in is XOAUTH2 or OAUTHBEARER, against
// aiosmtpd with STARTTLS required and Dovecot's oauth2 passdb with its
// introspection endpoint. A refused token ends the side at once with its
// exit code; a command that fails ends it before any connection; the token
// appears in no file the program writes and not on its output.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fixtures/Program.h"
#include "tests/fixtures/TempDir.h"
#include "tests/integration/Texts.h"
#include "tests/peers/Peers.h"
#include "tests/peers/TlsPeers.h"

namespace {

using TLines = std::vector<std::string>;
using peers::TServerCert;

// Tokens of today's providers run to a few thousand characters.
std::string Token(std::size_t length, char salt) {
  // 66 characters, every one of them legal in a bearer token. The size matters to the step used
  // below.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::string token;
  // The step of 7 has no common factor with 66, so the sequence runs through the whole alphabet
  // before it repeats. The salt shifts the start: 's' is 115, 115 % 66 = 49, so that token begins
  // with 'x'. Two salts give different tokens unless they differ by a multiple of 66; choose new
  // ones with that in mind.
  for (std::size_t i = 0; i < length; ++i) token += alphabet[(i * 7 + salt) % alphabet.size()];
  return token;
}

// What one run of the program left behind. The -1 matches none of the exit codes the tests expect
// (0, 4 and 5), so a run without a result can't pass for one.
struct TOAuthRun {
  int ExitCode = -1;
  std::string Output;  // standard output and standard error
  int64_t Ms = 0;
};

// Compares the start of an event, which lets a test leave out what varies after it. A short prefix
// such as "auth" matches any outcome of a log-in, so a false result for it means that no log-in
// was recorded at all.
bool HasEvent(const TLines& events, const std::string& prefix) {
  return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); });
}

// googletest builds a new fixture for each test, so tests share no folder. The cases looped over
// inside one test do share it: saved mail and logs of an earlier case are still there in the next
// one.
class OAuthProgram : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing test CA shows up as its
  // own log and not as a row of TLS errors.
  void SetUp() override { ASSERT_TRUE(Ca().Ready()) << Ca().Log(); }
  static const peers::TTestCa& Ca() { return peers::TTestCa::Get(); }

  TOAuthRun Run(const std::string& side) {
    const fixtures::TRun ran = fixtures::RunProgram(
        {"netferry", folder.Path(), {side, "/SHUTDOWN"}, {"W32_SERVICES=" + services.Path()}, {}}, 40000);
    // A timeout overrides whatever exit code was recorded. Standard error is appended after
    // standard output, so the order of lines holds within one stream but not between the two.
    return {ran.TimedOut ? -1 : ran.ExitCode, ran.Out + ran.Err, ran.Ms};
  }

  // The token is the secret file's and nowhere else the program could write.
  void ExpectTokenOnlyInItsFile(const TOAuthRun& run, const std::string& token) {
    // Looks for the token as one unbroken string, so the masked "[TOKEN]" in the session's trace
    // passes.
    EXPECT_FALSE(Holds(run.Output, token)) << run.Output;
    std::vector<std::pair<std::string, std::string>> files;
    fixtures::ReadAllFiles(folder.Path(), files);
    // Without this the loop below would pass on an empty listing. More than two files means that
    // there is at least one besides the settings and the token itself. The assertion leaves this
    // helper, not the calling test.
    ASSERT_GT(files.size(), 2u);
    for (const auto& [path, bytes] : files) {
      // The comparison is by full path, so another file that happened to hold the token under a
      // different path would still fail.
      if (path == folder / "token") continue;
      EXPECT_FALSE(Holds(bytes, token)) << path;
    }
  }

  // One file for 2:230/1 and the send side's settings; the log-in lines
  // are the test's.
  void PrepareSend(uint16_t port, const std::string& login, int netTimeout = 30) {
    // The file is queued and the settings are written anew at each call, which is what gives the
    // second case of a loop something to send after the first has booked its file. The log-in
    // lines come last and must bring their own line ends; netTimeout is in seconds.
    folder.Write("NETFERRY.INI", OneFileForNode1(folder) + "NETTIMEOUT " + std::to_string(netTimeout) + "\r\nSMTPPORT " + std::to_string(port) +
                                     "\r\nSMTPTLS STARTTLS\r\nSMTPUSER gate\r\nTLSCAFILE " + Ca().CaFile() + "\r\n" +
                                     login);
  }
  void PrepareGet(uint16_t port, const std::string& tls, const std::string& login, int netTimeout = 30) {
    // The results are ignored on purpose: from the second call in a test on, the folders exist and
    // mkdir fails with EEXIST, which does no harm.
    mkdir((folder / "IN").c_str(), 0755);
    mkdir((folder / "MAIL").c_str(), 0755);
    // The port and the TLS mode must fit together: the tests pass "YES" with the server's TLS port
    // and "STLS" with its plain one.
    folder.Write("NETFERRY.INI", "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nNETTIMEOUT " +
                                     std::to_string(netTimeout) + "\r\nPOPPORT " + std::to_string(port) +
                                     "\r\nPOPTLS " + tls + "\r\nTLSCAFILE " + Ca().CaFile() + "\r\nINBOUND " +
                                     (folder / "IN") + "\r\nSAVEEMAIL " + (folder / "MAIL") + "\r\n" + login);
    folder.Write("NETFERRY.FLT", "@ALL\r\n");
  }

  peers::TTempDir folder;
  peers::TServicesFile services{peers::RefusedPort(), peers::RefusedPort()};
};


}  // namespace

TEST_F(OAuthProgram, SendsWithEachBearerMechanismAndATokenFromTheCommand) {
  const std::string token = Token(2000, 's');
  for (const std::string mechanism : {"XOAUTH2", "OAUTHBEARER"}) {
    SCOPED_TRACE(mechanism);
    peers::TSmtpOptions options{Ca().CertFile(TServerCert::Loopback), Ca().KeyFile(), false, "gate", "unused"};
    options.Token = token;
    // A new server for each mechanism, so the counts of mails and sessions below belong to this
    // case alone.
    peers::TSmtpServer smtp(options);
    ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
    // The line end is part of the command's output but not of the token: the server must see 2000
    // characters, not 2001.
    folder.Write("token", token + "\n");
    PrepareSend(smtp.Port(), "SMTPAUTH " + mechanism + "\r\nSMTPPASSWORDCMD cat token\r\n");

    const TOAuthRun run = Run("/SEND");

    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    ASSERT_EQ(smtp.Mails().size(), 1u) << run.Output;
    EXPECT_EQ(smtp.Sessions(), TLines{"TLSv1.3 gate"});
    const TLines events = smtp.Events();
    // The whole initial response went on the AUTH line: no prompt.
    EXPECT_TRUE(HasEvent(events, "initial " + mechanism + " ")) << testing::PrintToString(events);
    // OAUTHBEARER's message carries the host and port the client connected to, XOAUTH2's has no
    // place for them.
    const std::string where = mechanism == "OAUTHBEARER" ? " host=127.0.0.1 port=" + std::to_string(smtp.Port()) : "";
    EXPECT_TRUE(HasEvent(events, "auth " + mechanism + " ok TLSv1.3 2000" + where)) << testing::PrintToString(events);
    EXPECT_TRUE(Holds(run.Output, "SendActivity -> AUTH " + mechanism + " [TOKEN]\n")) << run.Output;
    // The name is the node's address in hexadecimal: net 230 is 00e6, node 1 is 0001. That access
    // fails means the flow file is gone.
    EXPECT_EQ(access((folder / "out/00e60001.flo").c_str(), F_OK), -1);  // booked
    ExpectTokenOnlyInItsFile(run, token);
  }
}

TEST_F(OAuthProgram, ARefusedTokenAnswersTheErrorChallengeAndSendsNothing) {
  // Answer is compared with a whole event, so the blank that ends the XOAUTH2 one counts: the
  // reply to the error challenge is empty there, while OAUTHBEARER's is the single byte 01. Status
  // is just the start of a line, hence the missing closing brace.
  const struct {
    std::string Mechanism, Answer, Status;
  } cases[] = {
      {"XOAUTH2", "answer XOAUTH2 ", R"(-- Token status: {"status": "401", "schemes": "bearer")"},
      {"OAUTHBEARER", "answer OAUTHBEARER 01", R"(-- Token status: {"status": "invalid_token", "scope": "mail")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mechanism);
    peers::TSmtpOptions options{Ca().CertFile(TServerCert::Loopback), Ca().KeyFile(), false, "gate", "unused"};
    options.Token = Token(1600, 'a');
    peers::TSmtpServer smtp(options);
    ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
    // Same length as the accepted token and different content, so the refusal can't be due to the
    // size.
    const std::string expired = Token(1600, 'x');
    folder.Write("token", expired + "\n");
    PrepareSend(smtp.Port(), "SMTPAUTH " + c.Mechanism + "\r\nSMTPPASSWORDCMD cat token\r\n");

    const TOAuthRun run = Run("/SEND");

    EXPECT_EQ(run.ExitCode, 4) << run.Output;
    // No wait for NETTIMEOUT (30 s) anywhere.
    EXPECT_LT(run.Ms, 15000);
    const TLines events = smtp.Events();
    EXPECT_TRUE(HasEvent(events, "auth " + c.Mechanism + " refused")) << testing::PrintToString(events);
    EXPECT_NE(std::find(events.begin(), events.end(), c.Answer), events.end()) << testing::PrintToString(events);
    // The session stopped at the log-in: no sender was ever announced to the server.
    EXPECT_FALSE(HasEvent(events, "mail")) << testing::PrintToString(events);
    EXPECT_TRUE(Holds(run.Output, "SendActivity -- Login refused: 535 5.7.8 Username and Password not accepted\n"))
        << run.Output;
    EXPECT_TRUE(Holds(run.Output, "SendActivity " + c.Status)) << run.Output;
    EXPECT_TRUE(smtp.Mails().empty());
    EXPECT_NE(access((folder / "out/00e60001.flo").c_str(), F_OK), -1);  // nothing booked
    ExpectTokenOnlyInItsFile(run, expired);
  }
}

TEST_F(OAuthProgram, AMechanismTheServerDoesNotOfferEndsTheSendBeforeAnyLogIn) {
  peers::TSmtpOptions options{Ca().CertFile(TServerCert::Loopback), Ca().KeyFile(), false, "gate", "pw"};
  // The token in the file is the one the server knows, so the log-in can fail here only because
  // the mechanism isn't offered.
  options.Token = Token(100, 'p');
  options.PlainOnly = true;
  peers::TSmtpServer smtp(options);
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  folder.Write("token", options.Token + "\n");
  PrepareSend(smtp.Port(), "SMTPAUTH XOAUTH2\r\nSMTPPASSWORDCMD cat token\r\n");

  const TOAuthRun run = Run("/SEND");

  EXPECT_EQ(run.ExitCode, 4) << run.Output;
  EXPECT_TRUE(Holds(run.Output, "SendActivity -- Server offers no AUTH XOAUTH2, aborting\n")) << run.Output;
  EXPECT_FALSE(Holds(run.Output, "-> AUTH")) << run.Output;
  // The program's trace and the server's record are checked separately; neither may show an
  // attempt.
  EXPECT_FALSE(HasEvent(smtp.Events(), "auth"));
  EXPECT_TRUE(smtp.Mails().empty());
}

// A command that fails, prints nothing or hangs ends the side before any
// connection, with one line and the side's exit code; its standard error
// reaches the program's, never a log.
TEST_F(OAuthProgram, APasswordCommandThatFailsEndsTheSideBeforeAnyConnection) {
  // Exists to be counted: all six runs, three commands on two sides, point at this port, and the
  // count at the end must still be 0.
  peers::TScriptedServer server([](peers::TConnection& c) { c.Send("220 nobody should be here\r\n"); });
  const struct {
    std::string Command, Line;
  } cases[] = {
      {"echo token-helper: no refresh token >&2; exit 3", "-- Password command failed: exit 3"},
      {"true", "-- Password command failed: no output"},
      {"sleep 30", "-- Password command failed: no answer within NETTIMEOUT"},
  };
  for (const auto& c : cases) {
    for (const bool send : {true, false}) {
      SCOPED_TRACE(c.Command + (send ? " (send)" : " (get)"));
      if (send) PrepareSend(server.Port(), "SMTPPASSWORDCMD " + c.Command + "\r\n", 2);
      else PrepareGet(server.Port(), "YES", "POPAUTH XOAUTH2\r\nPOPPASSWORDCMD " + c.Command + "\r\n", 2);

      const TOAuthRun run = Run(send ? "/SEND" : "/GET");

      EXPECT_EQ(run.ExitCode, send ? 4 : 5) << run.Output;
      EXPECT_TRUE(Holds(run.Output, (send ? "SendActivity " : "GetActivity ") + c.Line + "\n")) << run.Output;
      EXPECT_FALSE(Holds(run.Output, "-- Connecting")) << run.Output;
      if (c.Command.starts_with("echo")) {
        EXPECT_TRUE(Holds(run.Output, "token-helper: no refresh token\n")) << run.Output;
        // The helper's message may pass through to the terminal, but the log of the side that ran
        // must not hold it.
        EXPECT_FALSE(Holds(folder.Read(send ? "SEND.LOG" : "RECEIVE.LOG"), "no refresh token"));
      }
      // NETTIMEOUT 2: the hanging command is ended after 2 s, not 30.
      EXPECT_LT(run.Ms, 15000);
    }
  }
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(OAuthProgram, GetsWithEachBearerMechanismOverTlsAndStls) {
  const std::string token = Token(1600, 'g');
  // One server for both cases, so its log and its list of introspections cover the whole test.
  peers::TPop3Server pop3({Ca().CertFile(TServerCert::Loopback), Ca().KeyFile(), token});
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  folder.Write("token", token + "\n");
  const struct {
    std::string Mechanism, Tls;
    uint16_t Port;
  } cases[] = {{"XOAUTH2", "YES", pop3.TlsPort()}, {"OAUTHBEARER", "STLS", pop3.Port()}};
  int fetched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mechanism);
    // Needed in each case, since a successful get deletes the message from the server.
    pop3.AddMessage(UplinkMail);
    PrepareGet(c.Port, c.Tls, "POPAUTH " + c.Mechanism + "\r\nPOPPASSWORDCMD cat token\r\n");

    const TOAuthRun run = Run("/GET");

    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    // The folder is kept between the cases and the numbering goes on: 00000001.TXT for the first,
    // 00000002.TXT for the second.
    EXPECT_EQ(folder.Read("MAIL/0000000" + std::to_string(++fetched) + ".TXT"), UplinkMail);
    // A response this long goes after the "+ " prompt, not on the AUTH line.
    EXPECT_TRUE(Holds(run.Output, "GetActivity -> AUTH " + c.Mechanism + "\nGetActivity <- + \n"
                                  "GetActivity -> [TOKEN]\nGetActivity <- +OK")) << run.Output;
    const std::string log = pop3.LogWhen("method=" + c.Mechanism);
    EXPECT_TRUE(Holds(log, "user=<user>, method=" + c.Mechanism)) << log;
    // Dovecot's count of deleted messages out of those in the mailbox: the one message was fetched
    // and removed.
    EXPECT_TRUE(Holds(pop3.LogWhen("del=1/1"), "del=1/1")) << pop3.Log();
    ExpectTokenOnlyInItsFile(run, token);
  }
  // One introspection for each of the two log-ins, with the token's 1600 characters and without
  // the line end from the file.
  EXPECT_EQ(pop3.Introspections(), (TLines{"token 1600 ok", "token 1600 ok"}));
}

TEST_F(OAuthProgram, ARefusedTokenFetchesNothing) {
  peers::TPop3Server pop3({Ca().CertFile(TServerCert::Loopback), Ca().KeyFile(), Token(1600, 'g')});
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  pop3.AddMessage(UplinkMail);
  const std::string expired = Token(1600, 'e');
  folder.Write("token", expired + "\n");
  for (const std::string mechanism : {"XOAUTH2", "OAUTHBEARER"}) {
    SCOPED_TRACE(mechanism);
    PrepareGet(pop3.TlsPort(), "YES", "POPAUTH " + mechanism + "\r\nPOPPASSWORDCMD cat token\r\n");

    const TOAuthRun run = Run("/GET");

    EXPECT_EQ(run.ExitCode, 5) << run.Output;
    EXPECT_LT(run.Ms, 15000);
    EXPECT_TRUE(Holds(run.Output, "GetActivity -- Login refused: -ERR")) << run.Output;
    EXPECT_TRUE(Holds(run.Output, "GetActivity -- Token status: {\"status\":")) << run.Output;
    // STAT would be the first step after a log-in, so its absence shows that the session ended
    // there.
    EXPECT_FALSE(Holds(run.Output, "-> STAT")) << run.Output;
    EXPECT_EQ(fixtures::ListNames(folder / "MAIL"), TLines{});
    ExpectTokenOnlyInItsFile(run, expired);
  }
  // Checked after both mechanisms: Dovecot writes such a line for a log-in that succeeded.
  EXPECT_FALSE(Holds(pop3.LogWhen(), "Login: ")) << pop3.Log();
}

// The password, not a token, through AUTH PLAIN: the same log-in step.
TEST_F(OAuthProgram, GetsWithAuthPlainAndAPasswordCommand) {
  peers::TPop3Server pop3({Ca().CertFile(TServerCert::Loopback), Ca().KeyFile()});
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  pop3.AddMessage(UplinkMail);
  // The file keeps the name "token" but holds the password, so the command is the same as in the
  // other tests.
  folder.Write("token", std::string(peers::TPop3Server::Password) + "\n");
  PrepareGet(pop3.TlsPort(), "YES", "POPAUTH PLAIN\r\nPOPPASSWORDCMD cat token\r\n");

  const TOAuthRun run = Run("/GET");

  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(folder.Read("MAIL/00000001.TXT"), UplinkMail);
  // Unlike the long tokens, the password fits on the AUTH line, so no "+ " prompt comes between.
  // The trace masks it under its own label.
  EXPECT_TRUE(Holds(run.Output, "GetActivity -> AUTH PLAIN [PASSWORD]\nGetActivity <- +OK")) << run.Output;
  EXPECT_TRUE(Holds(pop3.LogWhen("method=PLAIN"), "method=PLAIN")) << pop3.Log();
}

// The mail peers of the authorization grant's tests take every token of a
// file that grows while they run (the OAuth server's issued tokens), read
// afresh at each log-in, and no other.
TEST_F(OAuthProgram, TheMailPeersTakeTheTokensOfTheirTokenFileReadAfreshAtEachLogIn) {
  // The program presents the second token throughout; the first is there so that the list isn't
  // empty while the second is still missing from it.
  const std::string first = Token(1500, '1'), second = Token(1500, '2');
  folder.Write("issued", first + "\n");
  const std::string cert = Ca().CertFile(TServerCert::Loopback), key = Ca().KeyFile();
  peers::TSmtpServer smtp({.CertFile = cert, .KeyFile = key, .User = "gate", .TokenFile = folder / "issued"});
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  peers::TPop3Server pop3({.CertFile = cert, .KeyFile = key, .TokenFile = folder / "issued"});
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  pop3.AddMessage(UplinkMail);
  folder.Write("token", second + "\n");
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed" : "not listed yet");
    // Rewritten while both servers are running. A peer that had read the list once at its start
    // would refuse the second round too.
    if (listed) folder.Write("issued", first + "\n" + second + "\n");
    PrepareSend(smtp.Port(), "SMTPAUTH XOAUTH2\r\nSMTPPASSWORDCMD cat token\r\n");
    EXPECT_EQ(Run("/SEND").ExitCode, listed ? 0 : 4);
    PrepareGet(pop3.TlsPort(), "YES", "POPAUTH OAUTHBEARER\r\nPOPPASSWORDCMD cat token\r\n");
    EXPECT_EQ(Run("/GET").ExitCode, listed ? 0 : 5);
  }
  // One mail from two sends: the refused round delivered nothing. The get's file is number 1 for
  // the same reason.
  EXPECT_EQ(smtp.Mails().size(), 1u);
  EXPECT_EQ(folder.Read("MAIL/00000001.TXT"), UplinkMail);
  const TLines events = smtp.Events();
  for (const std::string event : {"auth XOAUTH2 refused TLSv1.3 1500", "auth XOAUTH2 ok TLSv1.3 1500 issued=2"})
    EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << testing::PrintToString(events);
  // The order matters: the same token is refused first and accepted afterwards, so the first
  // answer wasn't kept for the second log-in.
  EXPECT_EQ(pop3.Introspections(), (TLines{"token 1500 refused", "token 1500 ok issued=2"}));
}
