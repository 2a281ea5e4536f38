// GetMail against Dovecot's POP3 server on loopback, fed with mails made by
// Python's email package and by mpack: the attachments come out byte for
// byte, the saved copies hold the mails as sent, and Dovecot removes what
// was deleted. Real clock; only bounds are asserted.

#include "netferry/config/Configuration.h"
#include "netferry/retrieval/GetMail.h"
#include "netferry/tasks/SessionTasks.h"
#include "tests/fixtures/Program.h"
#include "tests/peers/Relay.h"
#include "tests/sessions/SessionFixture.h"

namespace {

using TLines = std::vector<std::string>;

bool RunTool(const std::vector<std::string>& argv) {
  peers::TChildProcess tool(argv);
  const int status = tool.Wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class DovecotTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    fixtures::MakeDirs(dir / "MAIL");
    fixtures::MakeDirs(dir / "IN");
    fixtures::MakeDirs(dir / "made");
  }
  void Retrieve(peers::TPop3Server& pop3) { Retrieve(pop3.Port()); }
  void Retrieve(uint16_t port) {
    peers::TServicesFile services(0, port);
    Configure(false, "127.0.0.1", 20);
    Configuration.PopUserName = peers::TPop3Server::User;
    Configuration.PopPassword = peers::TPop3Server::Password;
    Configuration.SaveEmailDir = dir / "MAIL" + "\\";
    Configuration.InboundDir = dir / "IN" + "\\";
    Configuration.FilterAll = true;
    ASSERT_TRUE(Run(false, GetTaskBody, 60000));
  }
  std::string Made(const std::string& name) const { return dir.Read("made/" + name); }

  peers::TTempDir dir;
};

}  // namespace

TEST_F(DovecotTest, AttachmentsFromPythonAndMpackArriveByteForByte) {
  peers::TPop3Server pop3;
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  ASSERT_TRUE(RunTool({"/usr/bin/python3", fixtures::SourceDir() + "/tests/retrieval/make_mails.py", dir / "made"}));
  ASSERT_TRUE(RunTool({"/usr/bin/mpack", "-s", "mpack attachment", "-o", dir / "made/MPACK.EML", dir / "made/BIN.DAT"}));
  const std::string original = Made("BIN.DAT");
  ASSERT_EQ(original.size(), 300000u);
  pop3.AddMessage(Made("PYTHON.EML"));
  pop3.AddMessage(Made("DOTS.EML"));
  pop3.AddMessage(Made("MPACK.EML"));
  Retrieve(pop3);
  EXPECT_FALSE(session->Aborted()) << ::testing::PrintToString(Lines(false));
  // The second copy of BIN.DAT gets a name of its own.
  EXPECT_EQ(fixtures::ListNames(dir / "IN"), (TLines{"BIN.DA1", "BIN.DAT"})) << ::testing::PrintToString(Lines(false));
  EXPECT_EQ(dir.Read("IN/BIN.DAT"), original);
  EXPECT_EQ(dir.Read("IN/BIN.DA1"), original);
  // Dovecot stuffs the dots, the copy holds the mail as it was sent.
  EXPECT_EQ(dir.Read("MAIL/00000002.TXT"), Made("DOTS.EML"));
  EXPECT_EQ(fixtures::ListNames(dir / "MAIL"),
            (TLines{"00000001.TXT", "00000002.TXT", "00000003.TXT", "HIGHEST.DAT", "UIDL.DAT"}));

  // Deleted at QUIT: a second retrieval finds the mailbox empty.
  Retrieve(pop3);
  EXPECT_FALSE(session->Aborted());
  const TLines lines = Lines(false);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "<- No messages waiting"), lines.end())
      << ::testing::PrintToString(lines);
}


// Cut after the first DELE, Dovecot keeps both mails; the clean get that
// follows knows the first by its UIDL: each attachment arrives once and the
// mailbox ends empty.
TEST_F(DovecotTest, AGetCutAfterTheFirstDeleIsFollowedByOneThatDecodesNothingTwice) {
  peers::TPop3Server pop3;
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  ASSERT_TRUE(RunTool({"/usr/bin/python3", fixtures::SourceDir() + "/tests/retrieval/make_mails.py", dir / "made"}));
  ASSERT_TRUE(RunTool({"/usr/bin/mpack", "-s", "mpack attachment", "-o", dir / "made/MPACK.EML", dir / "made/BIN.DAT"}));
  pop3.AddMessage(Made("MPACK.EML"));
  pop3.AddMessage(Made("DOTS.EML"));
  const uint16_t port = pop3.Port();
  // The relay cuts the connection once the first DELE is answered.
  peers::TScriptedServer relay([port](peers::TConnection& c) {
    peers::TRelayRules rules;
    rules.CutAfterFirstDele = true;
    peers::RelayConnection(c, port, rules);
  });
  Retrieve(relay.Port());
  EXPECT_TRUE(session->Aborted());
  EXPECT_EQ(fixtures::ListNames(dir / "IN"), (TLines{"BIN.DAT"}));

  Retrieve(pop3);
  EXPECT_FALSE(session->Aborted());
  const TLines lines = Lines(false);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-- Message 1 fetched before, deleting"), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(fixtures::ListNames(dir / "IN"), (TLines{"BIN.DAT"}));
  EXPECT_EQ(dir.Read("IN/BIN.DAT"), Made("BIN.DAT"));
  Retrieve(pop3);
  const TLines after = Lines(false);
  EXPECT_NE(std::find(after.begin(), after.end(), "<- No messages waiting"), after.end());
}
