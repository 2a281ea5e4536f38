// Send runs over TLS against aiosmtpd on loopback with a private CA made
// by the test: STARTTLS with a required log-in (PLAIN, or LOGIN alone) and
// TLS from the first byte; the mail arrives unchanged, the server saw an
// authenticated TLS session, and the file is booked. Each fault (a
// certificate it cannot trust, a server without STARTTLS, a refused log-in,
// a handshake that stalls, closes or meets an alert, plain text where TLS
// was asked for) ends the run with one line, and nothing is sent or
// booked. Real clock; only bounds are asserted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/core/Activity.h"
#include "netferry/tasks/SendTask.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/peers/Peers.h"
#include "tests/peers/TlsPeers.h"
#include "tests/sending/ContentFixture.h"
#include "tests/sessions/SessionFixture.h"

namespace {

using fixtures::TextLines;
using peers::TServerCert;

constexpr const char* User = "fido@example.org";
constexpr const char* Password = "s3cret-Pa55";

// A server that offers STARTTLS and then does what the test asks of its
// handshake: refuses the command, closes, or stalls. Records whether a
// mail or a log-in was ever attempted.
struct TStartTlsScript {
  std::string Reply = "220 Go ahead";
  bool Stall = false;
  std::atomic<bool> SawMail{false};
  std::atomic<bool> SawAuth{false};

  void operator()(peers::TConnection& c) {
    c.Send("220 script.test ESMTP\r\n");
    while (auto line = c.ReadLine()) {
      const std::string command = line->substr(0, 4);
      if (command == "EHLO") {
        c.Send("250-script.test\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n");
      } else if (command == "STAR") {
        c.Send(Reply + "\r\n");
        if (Reply.substr(0, 3) != "220") continue;
        if (Stall) return c.WaitForStop();
        return c.Close();
      } else if (command == "MAIL") {
        SawMail = true;
        c.Send("250 OK\r\n");
      } else if (command == "AUTH") {
        SawAuth = true;
        c.Send("235 OK\r\n");
      } else if (command == "QUIT") {
        c.Send("221 Bye\r\n");
        return;
      } else {
        c.Send("250 OK\r\n");
      }
    }
  }
};

class SmtpTlsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    oldProgramDir_ = platform::Settings().ProgramDir;
    platform::Settings().ProgramDir = program.Path();
    fixtures::MapDrive('C', root.Path());
    ASSERT_TRUE(Ca().Ready()) << Ca().Log();
  }
  void TearDown() override {
    platform::Settings().ProgramDir = oldProgramDir_;
    fixtures::MapDrive('C', "/");
    SessionTest::TearDown();
  }
  static const peers::TTestCa& Ca() { return peers::TTestCa::Get(); }
  static peers::TSmtpOptions Tls(TServerCert cert, bool implicit = false, bool login = true) {
    peers::TSmtpOptions o;
    o.CertFile = Ca().CertFile(cert);
    o.KeyFile = Ca().KeyFile();
    o.ImplicitTls = implicit;
    if (login) {
      o.User = User;
      o.Password = Password;
    }
    return o;
  }
  // One file behind a flow line that deletes it once sent.
  void Prepare() {
    Configuration = TConfiguration();
    Configuration.OutboundDir = "C:\\OUT";
    Configuration.OurZone = 2;
    Configuration.FromEmail = "gate@example.net";
    Configuration.Subject = "File $FILENAME$";
    fixtures::MakeDirs(root / "OUT");
    AddRedirect("REDIRECT 2:230/1 one@example.org Node One");
    std::string bytes(70001, '\0');
    uint32_t x = 777;
    for (char& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    root.Write("FILES/A.ZIP", bytes);
    original_ = bytes;
    root.Write("OUT/00E60001.FLO", Flow());
  }
  static std::string Flow() { return TextLines({"^C:\\FILES\\A.ZIP"}); }
  // The port comes from SMTPPORT: the services file points elsewhere.
  bool Send(uint16_t port, TTlsMode tls, bool login = true, uint16_t netTimeout = 10) {
    services_.reset();
    services_ = std::make_unique<peers::TServicesFile>(peers::RefusedPort(), 0);
    Configure(true, "127.0.0.1", netTimeout);
    Configuration.SmtpPort = port;
    Configuration.SmtpTls = tls;
    Configuration.TlsCaFile = Ca().CaFile();
    if (login) {
      Configuration.SmtpUser = User;
      Configuration.SmtpPassword = Password;
    }
    if (!BuildSendTaskList()) return false;
    // With SEND.LOG open, as a send runs: the commands are shown and logged.
    OpenLog(TSide::Send);
    const bool ended = Run(true, SendTaskBody);
    CloseLog(TSide::Send);
    EXPECT_EQ(program.Read("SEND.LOG").find(Password), std::string::npos);
    return ended;
  }
  bool HasLine(const std::string& line) const {
    const auto lines = Lines(true);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool HasLineBeginning(const std::string& head) const {
    const auto lines = Lines(true);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  }
  // The run's last line, before the log's closing one.
  std::string LastLine() const {
    TLines lines = Lines(true);
    while (!lines.empty() && (lines.back().empty() || lines.back().rfind("-- Logfile closed", 0) == 0)) lines.pop_back();
    return lines.empty() ? std::string() : lines.back();
  }
  // "-- TLS 1.3 (CIPHER), certificate of 127.0.0.1 verified", whichever
  // cipher the two ends agreed on.
  bool HasVerifiedLine() const {
    const auto lines = Lines(true);
    const std::string tail = "), certificate of 127.0.0.1 verified";
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("-- TLS 1.3 (TLS_", 0) == 0 && l.size() > tail.size() && l.ends_with(tail);
    });
  }
  void ExpectNoPasswordShown() const {
    for (const std::string& line : Lines(true)) EXPECT_EQ(line.find(Password), std::string::npos) << line;
  }
  void ExpectNothingSentOrBooked() const {
    EXPECT_TRUE(session->Aborted());
    EXPECT_FALSE(HasLine("-- Message sent!"));
    EXPECT_FALSE(HasLineBeginning("-> MAIL FROM"));
    EXPECT_EQ(root.Read("OUT/00E60001.FLO"), Flow());
    EXPECT_EQ(root.Read("FILES/A.ZIP"), original_);
    EXPECT_EQ(fixtures::ListNames(root / "OUT"), std::vector<std::string>{"00E60001.FLO"});
    ExpectNoPasswordShown();
  }

  fixtures::TTempDir root;
  peers::TTempDir program;
  std::unique_ptr<peers::TServicesFile> services_;
  std::string original_;

 private:
  std::string oldProgramDir_;
};

// Each TLS mode with and without a log-in: the mail arrives byte for byte
// in a TLS session of the right user, and the file is booked.
TEST_F(SmtpTlsTest, DeliversOverEachTlsModeAndBooks) {
  struct Case {
    const char* what;
    bool implicit;
    bool login;
    bool loginOnly;
    const char* authLine;
  };
  for (const Case& c : {
           Case{"STARTTLS, AUTH PLAIN", false, true, false, "-> AUTH PLAIN [PASSWORD]"},
           Case{"STARTTLS, AUTH LOGIN", false, true, true, "-> AUTH LOGIN"},
           Case{"STARTTLS, no log-in", false, false, false, nullptr},
           Case{"implicit TLS, AUTH PLAIN", true, true, false, "-> AUTH PLAIN [PASSWORD]"},
       }) {
    SCOPED_TRACE(c.what);
    Prepare();
    peers::TSmtpOptions options = Tls(TServerCert::Loopback, c.implicit, c.login);
    options.LoginOnly = c.loginOnly;
    peers::TSmtpServer smtp(options);
    ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();

    ASSERT_TRUE(Send(smtp.Port(), c.implicit ? TTlsMode::Implicit : TTlsMode::Upgrade, c.login));

    EXPECT_FALSE(session->Aborted()) << ::testing::PrintToString(Lines(true));
    const std::vector<std::string> mails = smtp.Mails();
    ASSERT_EQ(mails.size(), 1u) << ::testing::PrintToString(Lines(true));
    const TParsedMail mail = ParseMail(mails[0]);
    ASSERT_TRUE(mail.Parsed);
    EXPECT_EQ(mail.Defects, "");
    ASSERT_EQ(mail.Parts.size(), 2u);
    EXPECT_TRUE(mail.Parts[1].Payload == original_);
    EXPECT_EQ(mail.Parts[1].FileName, "A.ZIP");
    EXPECT_EQ(smtp.Sessions(), std::vector<std::string>{std::string("TLSv1.3 ") + (c.login ? User : "-")});
    // Every command of the server's session came over TLS.
    for (const std::string& event : smtp.Events()) EXPECT_EQ(event.find("plain"), std::string::npos) << event;

    EXPECT_TRUE(HasLine("<- Opening serviceport " + std::to_string(smtp.Port())));
    EXPECT_TRUE(HasLineBeginning("-> EHLO"));
    EXPECT_FALSE(HasLineBeginning("-> HELO"));
    EXPECT_EQ(HasLine("-> STARTTLS"), !c.implicit);
    EXPECT_TRUE(HasVerifiedLine()) << ::testing::PrintToString(Lines(true));
    if (c.authLine) {
      EXPECT_TRUE(HasLine(c.authLine));
    }
    if (c.loginOnly) {
      EXPECT_TRUE(HasLine("-> [PASSWORD]"));
    }
    EXPECT_TRUE(HasLine("-- Message sent!"));
    EXPECT_FALSE(HasLineBeginning("<- Error!")) << ::testing::PrintToString(Lines(true));
    ExpectNoPasswordShown();
    EXPECT_EQ(access((root / "FILES/A.ZIP").c_str(), F_OK), -1);
    EXPECT_EQ(fixtures::ListNames(root / "OUT"), std::vector<std::string>{});
  }
}

// Certificates the program must not trust, a server that offers no
// STARTTLS, a refused log-in, plain text where TLS is asked for: one line
// each, and no mail, not even a MAIL command, reaches the server.
TEST_F(SmtpTlsTest, RealServerFaultsSendAndBookNothing) {
  struct Case {
    const char* what;
    peers::TSmtpOptions options;
    TTlsMode mode;
    std::string line;  // the line, or the beginning of it
  };
  peers::TSmtpOptions wrongPassword = Tls(TServerCert::Loopback);
  wrongPassword.Password = "other";
  const Case cases[] = {
      {"certificate of another CA", Tls(TServerCert::OtherCa), TTlsMode::Upgrade,
       "-- TLS failed: certificate verify failed (unable to get local issuer certificate)"},
      {"certificate for another name", Tls(TServerCert::OtherName), TTlsMode::Upgrade,
       "-- TLS failed: certificate verify failed ("},
      {"expired certificate", Tls(TServerCert::Expired, true), TTlsMode::Implicit,
       "-- TLS failed: certificate verify failed (certificate has expired)"},
      {"implicit TLS, another CA", Tls(TServerCert::OtherCa, true), TTlsMode::Implicit,
       "-- TLS failed: certificate verify failed (unable to get local issuer certificate)"},
      {"no STARTTLS offered", peers::TSmtpOptions{}, TTlsMode::Upgrade, "-- Server offers no STARTTLS, aborting"},
      {"refused log-in", wrongPassword, TTlsMode::Upgrade, "-- Login refused: 535 "},
      {"plain server, TLS asked for", peers::TSmtpOptions{}, TTlsMode::Implicit, "-- TLS failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepare();
    peers::TSmtpServer smtp(c.options);
    ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();

    ASSERT_TRUE(Send(smtp.Port(), c.mode, true, 5));

    EXPECT_TRUE(HasLineBeginning(c.line)) << ::testing::PrintToString(Lines(true));
    // One line says why, and it is the last of the run.
    EXPECT_EQ(LastLine().rfind(c.line, 0), 0u) << ::testing::PrintToString(Lines(true));
    ExpectNothingSentOrBooked();
    EXPECT_TRUE(smtp.Mails().empty());
    for (const std::string& event : smtp.Events()) EXPECT_NE(event.rfind("mail", 0), 0u) << event;
    // The log-in goes only after a verified handshake.
    if (c.line.find("TLS failed") != std::string::npos) {
      for (const std::string& event : smtp.Events()) EXPECT_NE(event.rfind("auth", 0), 0u) << event;
    }
    // Ended at once, not by the time-out.
    EXPECT_LT(endedMs - startedMs, 4000) << c.what;
  }
}

// Handshakes that never finish: a STARTTLS server that stalls or closes,
// a TLS server that closes on the ClientHello or answers with an alert.
// Each ends within NETTIMEOUT with one line and sends nothing.
TEST_F(SmtpTlsTest, HandshakesThatStallCloseOrMeetAnAlertEndWithinTheTimeOut) {
  {
    SCOPED_TRACE("STARTTLS refused");
    Prepare();
    TStartTlsScript script;
    script.Reply = "454 TLS not available now";
    peers::TScriptedServer server(std::ref(script));
    ASSERT_TRUE(Send(server.Port(), TTlsMode::Upgrade, true, 2));
    EXPECT_EQ(LastLine(), "-- Server refused STARTTLS, aborting") << ::testing::PrintToString(Lines(true));
    ExpectNothingSentOrBooked();
    EXPECT_FALSE(script.SawMail || script.SawAuth);
    server.Stop();
  }
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "STARTTLS, then a stall" : "STARTTLS, then a close");
    Prepare();
    TStartTlsScript script;
    script.Stall = stall;
    peers::TScriptedServer server(std::ref(script));
    ASSERT_TRUE(Send(server.Port(), TTlsMode::Upgrade, true, 2));
    EXPECT_EQ(LastLine().rfind("-- TLS failed: ", 0), 0u) << ::testing::PrintToString(Lines(true));
    if (stall) {
      EXPECT_EQ(LastLine(), "-- TLS failed: no handshake within NETTIMEOUT");
    }
    ExpectNothingSentOrBooked();
    EXPECT_FALSE(script.SawMail || script.SawAuth);
    // NETTIMEOUT 2: given up after more than two seconds, well before a third.
    EXPECT_LT(endedMs - startedMs, stall ? 6000 : 3000);
    if (stall) {
      EXPECT_GE(endedMs - startedMs, 2000);
    }
    server.Stop();
  }
  for (auto mode : {peers::TTlsServer::TMode::CloseInHandshake, peers::TTlsServer::TMode::Alert}) {
    SCOPED_TRACE(mode == peers::TTlsServer::TMode::Alert ? "alert" : "close in the handshake");
    Prepare();
    peers::TTlsServer server(mode);
    ASSERT_TRUE(server.Running()) << server.Process().Output();
    ASSERT_TRUE(Send(server.Port(), TTlsMode::Implicit, true, 2));
    EXPECT_EQ(LastLine().rfind("-- TLS failed: ", 0), 0u) << ::testing::PrintToString(Lines(true));
    ExpectNothingSentOrBooked();
    EXPECT_LT(endedMs - startedMs, 3000);
  }
}

}  // namespace
