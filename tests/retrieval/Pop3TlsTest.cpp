// Get runs over TLS against Dovecot on loopback with a private CA made by
// the test: STLS on the pop3 port ("ssl = required") and TLS from the first
// byte on pop3s. The attachment arrives byte for byte, Dovecot logged a TLS
// log-in, and the mail is deleted as always. Each fault (a certificate it
// cannot trust, a server refusing STLS, plain text where TLS is asked for,
// a handshake that stalls or closes) ends the get with one line before
// USER, and nothing is fetched or deleted. Real clock; only bounds.

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/retrieval/GetMail.h"
#include "netferry/tasks/SessionTasks.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/Program.h"
#include "tests/fixtures/TempDir.h"
#include "tests/peers/TlsPeers.h"
#include "tests/sessions/SessionFixture.h"

namespace {

using TLines = std::vector<std::string>;
using peers::TServerCert;

bool HasLine(const TLines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasBeginning(const TLines& lines, const std::string& head) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
}

class Pop3TlsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(Ca().Ready()) << Ca().Log();
    fixtures::MakeDirs(dir / "made");
    UseFolders("first");
    peers::TChildProcess tool({"/usr/bin/python3", fixtures::SourceDir() + "/tests/retrieval/make_mails.py", dir / "made", "70001"});
    const int status = tool.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool.Output();
  }
  // Fresh INBOUND and SAVEEMAIL folders for the next run.
  void UseFolders(const std::string& name) {
    in_ = dir / (name + "/IN");
    mail_ = dir / (name + "/MAIL");
    fixtures::MakeDirs(in_);
    fixtures::MakeDirs(mail_);
  }
  static const peers::TTestCa& Ca() { return peers::TTestCa::Get(); }
  static peers::TPop3Options Tls(TServerCert cert) { return {Ca().CertFile(cert), Ca().KeyFile()}; }
  // The port comes from POPPORT: the services file points elsewhere.
  void Retrieve(uint16_t port, TTlsMode tls, uint16_t netTimeout = 10) {
    peers::TServicesFile services(0, peers::RefusedPort());
    Configure(false, "127.0.0.1", netTimeout);
    Configuration.PopPort = port;
    Configuration.PopTls = tls;
    Configuration.TlsCaFile = Ca().CaFile();
    Configuration.PopUserName = peers::TPop3Server::User;
    Configuration.PopPassword = peers::TPop3Server::Password;
    Configuration.SaveEmailDir = mail_ + "\\";
    Configuration.InboundDir = in_ + "\\";
    Configuration.FilterAll = true;
    // With RECEIVE.LOG open, as a get runs: the commands are shown and logged.
    const platform::TPlatformSettings settings = platform::Settings();
    platform::Settings().ProgramDir = dir.Path();
    OpenLog(TSide::Receive);
    const bool ended = Run(false, GetTaskBody);
    CloseLog(TSide::Receive);
    platform::Settings() = settings;
    ASSERT_TRUE(ended);
    EXPECT_EQ(dir.Read("RECEIVE.LOG").find(peers::TPop3Server::Password), std::string::npos);
  }
  // The run's last line, before the log's closing one.
  std::string LastLine() const {
    TLines lines = Lines(false);
    while (!lines.empty() && (lines.back().empty() || lines.back().rfind("-- Logfile closed", 0) == 0)) lines.pop_back();
    return lines.empty() ? std::string() : lines.back();
  }
  // "-- TLS 1.3 (CIPHER), certificate of 127.0.0.1 verified".
  bool HasVerifiedLine() const {
    const std::string tail = "), certificate of 127.0.0.1 verified";
    const TLines lines = Lines(false);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("-- TLS 1.3 (TLS_", 0) == 0 && l.ends_with(tail);
    });
  }
  void ExpectNothingFetched() const {
    EXPECT_TRUE(session->Aborted());
    EXPECT_FALSE(HasBeginning(Lines(false), "-> USER"));
    EXPECT_FALSE(HasBeginning(Lines(false), "-> PASS"));
    EXPECT_EQ(fixtures::ListNames(in_), TLines{});
    EXPECT_EQ(fixtures::ListNames(mail_), TLines{});
  }
  std::string Made(const std::string& name) const { return dir.Read("made/" + name); }

  peers::TTempDir dir;
  std::string in_, mail_;
};

}  // namespace

// STLS and TLS from the first byte: the mail comes whole, the log-in was a
// TLS one in Dovecot's log, and DELE took the mail off the server.
TEST_F(Pop3TlsTest, RetrievesOverStlsAndOverTlsAndDeletes) {
  for (TTlsMode mode : {TTlsMode::Upgrade, TTlsMode::Implicit}) {
    const bool implicit = mode == TTlsMode::Implicit;
    SCOPED_TRACE(implicit ? "POPTLS YES" : "POPTLS STLS");
    UseFolders(implicit ? "yes" : "stls");
    peers::TPop3Server pop3(Tls(TServerCert::Loopback));
    ASSERT_TRUE(pop3.Running()) << pop3.Log();
    pop3.AddMessage(Made("PYTHON.EML"));

    Retrieve(implicit ? pop3.TlsPort() : pop3.Port(), mode);

    const TLines lines = Lines(false);
    EXPECT_FALSE(session->Aborted()) << ::testing::PrintToString(lines);
    EXPECT_EQ(fixtures::ReadBytes(in_ + "/BIN.DAT"), Made("BIN.DAT"));
    EXPECT_NE(fixtures::ReadBytes(mail_ + "/00000001.TXT").find("Subject: binary attachment\r\n"), std::string::npos);
    EXPECT_TRUE(HasVerifiedLine()) << ::testing::PrintToString(lines);
    EXPECT_EQ(HasLine(lines, "-> STLS"), !implicit);
    EXPECT_TRUE(HasLine(lines, "-> PASS [PASSWORD]"));
    EXPECT_TRUE(HasLine(lines, "-> DELE 1"));
    for (const std::string& line : lines) EXPECT_EQ(line.find(" pass"), std::string::npos) << line;
    // Dovecot tells a TLS log-in from one that is merely on loopback.
    const std::string log = pop3.LogWhen("del=1/1");
    EXPECT_NE(log.find("Login: user=<user>"), std::string::npos) << log;
    EXPECT_NE(log.find(", TLS"), std::string::npos) << log;
    EXPECT_EQ(log.find("secured, session="), std::string::npos) << log;
    EXPECT_NE(log.find("del=1/1"), std::string::npos) << log;
  }
}

// Dovecot with certificates the program must not trust, without STLS, or
// spoken to in TLS on its plain port: one line before USER; the mail stays.
TEST_F(Pop3TlsTest, RealServerFaultsFetchAndDeleteNothing) {
  struct Case {
    const char* what;
    bool withTls;
    TServerCert cert;
    TTlsMode mode;
    bool tlsPort;
    std::string line;  // the last line, or its beginning
  };
  const Case cases[] = {
      {"another CA, STLS", true, TServerCert::OtherCa, TTlsMode::Upgrade, false,
       "-- TLS failed: certificate verify failed (unable to get local issuer certificate)"},
      {"another CA, TLS", true, TServerCert::OtherCa, TTlsMode::Implicit, true,
       "-- TLS failed: certificate verify failed (unable to get local issuer certificate)"},
      {"another name", true, TServerCert::OtherName, TTlsMode::Implicit, true,
       "-- TLS failed: certificate verify failed ("},
      {"expired", true, TServerCert::Expired, TTlsMode::Upgrade, false,
       "-- TLS failed: certificate verify failed (certificate has expired)"},
      {"no STLS", false, TServerCert::Loopback, TTlsMode::Upgrade, false, "-- Server refused STLS, aborting"},
      {"plain server, TLS asked for", false, TServerCert::Loopback, TTlsMode::Implicit, false, "-- TLS failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peers::TPop3Server pop3(c.withTls ? Tls(c.cert) : peers::TPop3Options{});
    ASSERT_TRUE(pop3.Running()) << pop3.Log();
    pop3.AddMessage(Made("PYTHON.EML"));

    Retrieve(c.tlsPort ? pop3.TlsPort() : pop3.Port(), c.mode, 5);

    EXPECT_EQ(LastLine().rfind(c.line, 0), 0u) << ::testing::PrintToString(Lines(false));
    ExpectNothingFetched();
    EXPECT_EQ(pop3.LogWhen().find("Login: "), std::string::npos) << pop3.Log();
    EXPECT_LT(endedMs - startedMs, 4000);
  }
}

// A server that answers STLS and then stalls or closes, or closes on the
// ClientHello of TLS from the first byte: within NETTIMEOUT, one line.
TEST_F(Pop3TlsTest, HandshakesThatStallOrCloseEndWithinTheTimeOut) {
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "STLS, then a stall" : "STLS, then a close");
    std::atomic<bool> sawUser{false};
    peers::TScriptedServer server([&](peers::TConnection& c) {
      c.Send("+OK ready\r\n");
      while (auto line = c.ReadLine()) {
        if (line->rfind("USER", 0) == 0) sawUser = true;
        c.Send("+OK\r\n");
        if (line->rfind("STLS", 0) != 0) continue;
        if (stall) return c.WaitForStop();
        return c.Close();
      }
    });
    Retrieve(server.Port(), TTlsMode::Upgrade, 2);
    EXPECT_EQ(LastLine().rfind("-- TLS failed: ", 0), 0u) << ::testing::PrintToString(Lines(false));
    ExpectNothingFetched();
    EXPECT_FALSE(sawUser);
    EXPECT_LT(endedMs - startedMs, stall ? 6000 : 3000);
    if (stall) {
      EXPECT_GE(endedMs - startedMs, 2000);
    }
    server.Stop();
  }
  {
    SCOPED_TRACE("TLS, closed on the ClientHello");
    peers::TTlsServer server(peers::TTlsServer::TMode::CloseInHandshake);
    ASSERT_TRUE(server.Running()) << server.Process().Output();
    Retrieve(server.Port(), TTlsMode::Implicit, 2);
    EXPECT_EQ(LastLine().rfind("-- TLS failed: ", 0), 0u) << ::testing::PrintToString(Lines(false));
    ExpectNothingFetched();
    EXPECT_LT(endedMs - startedMs, 3000);
  }
}
