// The built program, unattended, with nothing but NETFERRY.INI to reach
// TLS servers on loopback (a private CA made by the test): a send with
// STARTTLS and a log-in on the SMTPPORT, a get with TLS from the first
// byte on the POPPORT. The passwords appear in no file the program writes
// and not on its output; an untrusted certificate ends the run with the
// side's exit code.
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

constexpr const char* SmtpPassword = "smtp-Pa55-word";

struct TTlsRun {
  int ExitCode = -1;
  std::string Output;  // standard output and standard error
};

TTlsRun RunTls(const peers::TTempDir& folder, const std::string& services, const std::vector<std::string>& args) {
  const fixtures::TRun ran =
      fixtures::RunProgram({"netferry", folder.Path(), args, {"W32_SERVICES=" + services}, {}}, 30000);
  return {ran.TimedOut ? -1 : ran.ExitCode, ran.Out + ran.Err};
}

// The password is in NETFERRY.INI and nowhere else the program could write.
void ExpectPasswordOnlyInTheSettings(const peers::TTempDir& folder, const TTlsRun& run, const std::string& password) {
  EXPECT_EQ(run.Output.find(password), std::string::npos) << run.Output;
  std::vector<std::pair<std::string, std::string>> files;
  fixtures::ReadAllFiles(folder.Path(), files);
  ASSERT_GT(files.size(), 1u);
  for (const auto& [path, bytes] : files) {
    if (path == folder / "NETFERRY.INI") continue;
    EXPECT_EQ(bytes.find(password), std::string::npos) << path;
  }
}

class TlsProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Ca().Ready()) << Ca().Log(); }
  static const peers::TTestCa& Ca() { return peers::TTestCa::Get(); }

  // An outbound with one file for 2:230/1 and the send side's settings.
  void PrepareSend(uint16_t port) {
    folder.Write("NETFERRY.INI", OneFileForNode1(folder) + "NETTIMEOUT 10\r\n"
                                     "SMTPPORT " + std::to_string(port) + "\r\nSMTPTLS STARTTLS\r\n"
                                     "SMTPUSER gate\r\nSMTPPASSWORD " + SmtpPassword + "\r\n"
                                     "TLSCAFILE " + Ca().CaFile() + "\r\n");
  }
  void PrepareGet(uint16_t port) {
    mkdir((folder / "IN").c_str(), 0755);
    mkdir((folder / "MAIL").c_str(), 0755);
    folder.Write("NETFERRY.INI", "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\nNETTIMEOUT 10\r\n"
                                 "POPPORT " + std::to_string(port) + "\r\nPOPTLS YES\r\nTLSCAFILE " + Ca().CaFile() +
                                 "\r\nINBOUND " + (folder / "IN") + "\r\nSAVEEMAIL " + (folder / "MAIL") + "\r\n");
    folder.Write("NETFERRY.FLT", "@ALL\r\n");
  }

  peers::TTempDir folder;
  // The services file points at nothing: the ports come from the settings.
  peers::TServicesFile services{peers::RefusedPort(), peers::RefusedPort()};
};

}  // namespace

TEST_F(TlsProgram, SendsWithStartTlsAndLoginAndBooks) {
  peers::TSmtpOptions options{Ca().CertFile(TServerCert::Loopback), Ca().KeyFile(), false, "gate", SmtpPassword};
  peers::TSmtpServer smtp(options);
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  PrepareSend(smtp.Port());

  const TTlsRun run = RunTls(folder, services.Path(), {"/SEND", "/SHUTDOWN"});

  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  ASSERT_EQ(smtp.Mails().size(), 1u) << run.Output;
  EXPECT_EQ(smtp.Sessions(), TLines{"TLSv1.3 gate"});
  EXPECT_NE(run.Output.find("SendActivity -> AUTH PLAIN [PASSWORD]"), std::string::npos) << run.Output;
  EXPECT_NE(access((folder / "files/nodelist.zip").c_str(), F_OK), -1);  // a plain flow line keeps the file
  EXPECT_EQ(access((folder / "out/00e60001.flo").c_str(), F_OK), -1);    // booked: the flow file is gone
  ExpectPasswordOnlyInTheSettings(folder, run, SmtpPassword);
}

TEST_F(TlsProgram, GetsOverTlsAndDeletes) {
  peers::TPop3Server pop3({Ca().CertFile(TServerCert::Loopback), Ca().KeyFile()});
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  pop3.AddMessage("From: uplink@example.org\r\nSubject: hello\r\n\r\nbody\r\n");
  PrepareGet(pop3.TlsPort());

  const TTlsRun run = RunTls(folder, services.Path(), {"/GET", "/SHUTDOWN"});

  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(folder.Read("MAIL/00000001.TXT"), "From: uplink@example.org\r\nSubject: hello\r\n\r\nbody\r\n");
  EXPECT_NE(pop3.LogWhen("del=1/1").find("del=1/1"), std::string::npos) << pop3.Log();
  EXPECT_NE(pop3.Log().find(", TLS"), std::string::npos) << pop3.Log();
  ExpectPasswordOnlyInTheSettings(folder, run, peers::TPop3Server::Password);
}

// A certificate of another CA: the send side ends with 4, the get side
// with 5, and neither sent, booked, fetched or deleted anything.
TEST_F(TlsProgram, AnUntrustedCertificateEndsTheRunWithTheSidesExitCode) {
  {
    peers::TSmtpServer smtp({Ca().CertFile(TServerCert::OtherCa), Ca().KeyFile(), false, "gate", SmtpPassword});
    ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
    PrepareSend(smtp.Port());
    const TTlsRun run = RunTls(folder, services.Path(), {"/SEND", "/SHUTDOWN"});
    EXPECT_EQ(run.ExitCode, 4) << run.Output;
    EXPECT_NE(run.Output.find("SendActivity -- TLS failed: certificate verify failed"), std::string::npos)
        << run.Output;
    EXPECT_TRUE(smtp.Mails().empty());
    EXPECT_NE(access((folder / "out/00e60001.flo").c_str(), F_OK), -1);
    ExpectPasswordOnlyInTheSettings(folder, run, SmtpPassword);
  }
  {
    peers::TPop3Server pop3({Ca().CertFile(TServerCert::OtherCa), Ca().KeyFile()});
    ASSERT_TRUE(pop3.Running()) << pop3.Log();
    pop3.AddMessage("From: uplink@example.org\r\nSubject: hello\r\n\r\nbody\r\n");
    PrepareGet(pop3.TlsPort());
    const TTlsRun run = RunTls(folder, services.Path(), {"/GET", "/SHUTDOWN"});
    EXPECT_EQ(run.ExitCode, 5) << run.Output;
    EXPECT_NE(run.Output.find("GetActivity -- TLS failed: certificate verify failed"), std::string::npos)
        << run.Output;
    EXPECT_EQ(pop3.LogWhen().find("Login: "), std::string::npos) << pop3.Log();
    EXPECT_EQ(fixtures::ListNames(folder / "MAIL"), TLines{});
  }
}
