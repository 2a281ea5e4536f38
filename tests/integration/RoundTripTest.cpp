// The gateway's two sides against each other through real servers: files
// of node A are mailed by SendMail to aiosmtpd, the stored mails are served
// by Dovecot, and GetMail on node B decodes them into its inbound. Real
// clock; only bounds are asserted.
#include <algorithm>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/outbound/SendList.h"
#include "netferry/retrieval/GetMail.h"
#include "netferry/sending/SendMail.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/peers/Peers.h"
#include "tests/sessions/SessionFixture.h"

namespace {

using TLines = std::vector<std::string>;

class RoundTripTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    oldProgramDir_ = platform::Settings().ProgramDir;
    platform::Settings().ProgramDir = program.Path();
    fixtures::MapDrive('C', nodeA.Path());
  }
  void TearDown() override {
    platform::Settings().ProgramDir = oldProgramDir_;
    fixtures::MapDrive('C', "/");
    SessionTest::TearDown();
  }
  // Every byte value, an odd length: no text path passes it unchanged by chance.
  std::string Binary(std::size_t size, uint32_t seed) const {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return bytes;
  }
  bool SendFromNodeA(uint16_t smtpPort) {
    Configuration = TConfiguration();
    Configuration.OutboundDir = "C:\\OUT";
    Configuration.NetmailDir = "C:\\NETMAIL\\";
    Configuration.OurZone = 2;
    Configuration.FromEmail = "node-a@example.net";
    Configuration.FromName = "Node A";
    Configuration.Subject = "File $FILENAME$ ($FILESIZE$ bytes)";
    AddRedirect("REDIRECT 2:230/150 node-b@example.org Node B");
    peers::TServicesFile services(smtpPort, 0);
    Configure(true, "127.0.0.1", 20);
    if (!BuildList()) return false;
    return Run(true, SendMail, 60000);
  }
  bool GetOnNodeB(uint16_t pop3Port) {
    Configuration = TConfiguration();
    Configuration.PopUserName = peers::TPop3Server::User;
    Configuration.PopPassword = peers::TPop3Server::Password;
    Configuration.SaveEmailDir = nodeB / "MAIL" + "\\";
    Configuration.InboundDir = nodeB / "IN" + "\\";
    // As a node B would select them: the gateway's own X-Mailer line.
    Configuration.XMailerFilters.Entries[0] = "NETFERRY MAILER";
    Configuration.XMailerFilters.Count = 1;
    peers::TServicesFile services(0, pop3Port);
    Configure(false, "127.0.0.1", 20);
    return Run(false, GetMail, 60000);
  }

  peers::TTempDir nodeA, nodeB, program;

 private:
  std::string oldProgramDir_;
};

TEST_F(RoundTripTest, FilesOfNodeAArriveInNodeBsInboundByteForByte) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  peers::TPop3Server pop3;
  ASSERT_TRUE(pop3.Running()) << pop3.Log();

  // A packet, a listed file of a size that ends on a whole Base64 block,
  // a large one, and a header text whose lines begin with dots.
  const std::string packet = Binary(4321, 1);
  const std::string nodelist = Binary(57 * 100, 2);
  const std::string archive = Binary(3 * 1024 * 1024 + 7, 3);
  nodeA.Write("OUT/00E60096.OUT", packet);
  nodeA.Write("FILES/NODELIST.Z22", nodelist);
  nodeA.Write("FILES/ARCHIVE.ZIP", archive);
  nodeA.Write("OUT/00E60096.FLO", fixtures::TextLines({"^C:\\FILES\\NODELIST.Z22", "C:\\FILES\\ARCHIVE.ZIP"}));
  fixtures::MakeDirs(nodeA / "NETMAIL");
  program.Write("HEADER.TXT", fixtures::TextLines({"FidoNet file $FILENAME$", ".", "..two dots", ".one dot"}));

  ASSERT_TRUE(SendFromNodeA(smtp.Port()));
  ASSERT_FALSE(session->Aborted) << ::testing::PrintToString(Lines(true));
  // Booked on node A: the packet and the "^" file gone, the flow file gone.
  EXPECT_EQ(fixtures::ListNames(nodeA / "OUT"), TLines{});
  EXPECT_EQ(fixtures::ListNames(nodeA / "FILES"), TLines{"ARCHIVE.ZIP"});

  const TLines mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 3u);
  for (const std::string& mail : mails) pop3.AddMessage(mail);
  fixtures::MakeDirs(nodeB / "MAIL");
  fixtures::MakeDirs(nodeB / "IN");
  ASSERT_TRUE(GetOnNodeB(pop3.Port()));
  ASSERT_FALSE(session->Aborted) << ::testing::PrintToString(Lines(false));

  // The packet travels under a random .PKT name; the files under their own.
  const TLines inbound = fixtures::ListNames(nodeB / "IN");
  ASSERT_EQ(inbound.size(), 3u) << ::testing::PrintToString(inbound);
  EXPECT_EQ(nodeB.Read("IN/NODELIST.Z22"), nodelist);
  EXPECT_EQ(nodeB.Read("IN/ARCHIVE.ZIP"), archive);
  const auto pkt = std::find_if(inbound.begin(), inbound.end(),
                                [](const std::string& n) { return n.size() == 12 && n.substr(8) == ".PKT"; });
  ASSERT_NE(pkt, inbound.end()) << ::testing::PrintToString(inbound);
  EXPECT_EQ(nodeB.Read("IN/" + *pkt), packet);

  // Each saved copy is the mail as node A wrote it, the dotted lines
  // included, but for the empty line before the attachment's data.
  EXPECT_EQ(fixtures::ListNames(nodeB / "MAIL"),
            (TLines{"00000001.TXT", "00000002.TXT", "00000003.TXT", "HIGHEST.DAT"}));
  const std::string copy = nodeB.Read("MAIL/00000001.TXT");
  for (const char* line : {"\r\n\r\n..two dots\r\n", "\r\n.one dot\r\n", "X-Mailer: Netferry Mailer 2.00 (32)\r\n"})
    EXPECT_NE(copy.find(line), std::string::npos) << line;
  EXPECT_EQ(copy.size(), mails[0].size() - 2);  // less the empty line before the data
}

}  // namespace
