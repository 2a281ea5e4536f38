// The gateway's two sides against each other through real servers: files
// of node A are mailed by SendMail to aiosmtpd, the stored mails are served
// by Dovecot, and GetMail on node B decodes them into its inbound. Real
// clock; only bounds are asserted.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/tasks/SendTask.h"
#include "netferry/tasks/SessionTasks.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/peers/Peers.h"
#include "tests/peers/PostfixRelay.h"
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
    if (!BuildSendTaskList()) return false;
    return Run(true, SendTaskBody, 60000);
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
    return Run(false, GetTaskBody, 60000);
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
  ASSERT_FALSE(session->Aborted()) << ::testing::PrintToString(Lines(true));
  // Booked on node A: the packet and the "^" file gone, the flow file gone.
  EXPECT_EQ(fixtures::ListNames(nodeA / "OUT"), TLines{});
  EXPECT_EQ(fixtures::ListNames(nodeA / "FILES"), TLines{"ARCHIVE.ZIP"});

  const TLines mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 3u);
  for (const std::string& mail : mails) pop3.AddMessage(mail);
  fixtures::MakeDirs(nodeB / "MAIL");
  fixtures::MakeDirs(nodeB / "IN");
  ASSERT_TRUE(GetOnNodeB(pop3.Port()));
  ASSERT_FALSE(session->Aborted()) << ::testing::PrintToString(Lines(false));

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
  // included, but for the empty line before the attachment's data; beside
  // them the record of the UIDLs fetched.
  EXPECT_EQ(fixtures::ListNames(nodeB / "MAIL"),
            (TLines{"00000001.TXT", "00000002.TXT", "00000003.TXT", "HIGHEST.DAT", "UIDL.DAT"}));
  const std::string copy = nodeB.Read("MAIL/00000001.TXT");
  for (const char* line : {"\r\n\r\n..two dots\r\n", "\r\n.one dot\r\n", "X-Mailer: Netferry Mailer 2.00 (32)\r\n"})
    EXPECT_NE(copy.find(line), std::string::npos) << line;
  EXPECT_EQ(copy.size(), mails[0].size() - 2);  // less the empty line before the data
}

// Blocks until the server's Maildir holds a mail (a relay delivers after
// its own "250"); false at the bound.
bool WaitForMail(const peers::TSmtpServer& smtp, int boundMs) {
  const std::string folder = smtp.Maildir() + "/new";
  const int fd = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  bool found = !fixtures::ListNames(folder).empty();
  pollfd p{fd, POLLIN, 0};
  while (!found && poll(&p, 1, boundMs) == 1) {
    char events[4096];
    if (read(fd, events, sizeof events) <= 0) break;
    found = !fixtures::ListNames(folder).empty();
  }
  close(fd);
  return found;
}

std::pair<std::string, std::string> HeaderAndBody(const std::string& mail) {
  const std::size_t end = mail.find("\r\n\r\n");
  if (end == std::string::npos) return {mail, ""};
  return {mail.substr(0, end + 2), mail.substr(end + 2)};
}

// The boundary is drawn afresh for every mail.
std::string SameBoundary(std::string text) {
  const std::string mark = "Message-Boundary-";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size())) {
    std::size_t end = at + mark.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(at + mark.size(), end - at - mark.size(), "N");
  }
  return text;
}

// A provider that wants TLS and a log-in is reached through a local relay:
// the mail a relay passes on is the mail the gateway wrote.
TEST_F(RoundTripTest, AMailThroughALocalRelayArrivesUnchanged) {
  peers::TSmtpServer direct;
  ASSERT_TRUE(direct.Running()) << direct.Process().Output();
  peers::TSmtpServer provider;
  ASSERT_TRUE(provider.Running()) << provider.Process().Output();
  peers::TPostfixRelay relay(provider.Port());
  if (!relay.Unavailable().empty()) GTEST_SKIP() << relay.Unavailable();
  ASSERT_EQ(relay.Failed(), "");

  const std::string nodelist = Binary(100003, 4);
  program.Write("HEADER.TXT", fixtures::TextLines({"FidoNet file $FILENAME$, $FILESIZE$ bytes", ".dotted"}));
  auto makeOutbound = [&] {
    nodeA.Write("FILES/NODELIST.Z22", nodelist);
    nodeA.Write("OUT/00E60096.FLO", fixtures::TextLines({"C:\\FILES\\NODELIST.Z22"}));
    fixtures::MakeDirs(nodeA / "NETMAIL");
  };
  makeOutbound();
  ASSERT_TRUE(SendFromNodeA(direct.Port()));
  ASSERT_FALSE(session->Aborted()) << ::testing::PrintToString(Lines(true));
  makeOutbound();
  ASSERT_TRUE(SendFromNodeA(relay.Port()));
  ASSERT_FALSE(session->Aborted()) << ::testing::PrintToString(Lines(true));
  ASSERT_TRUE(WaitForMail(provider, 20000)) << relay.Log();

  ASSERT_EQ(direct.Mails().size(), 1u);
  ASSERT_EQ(provider.Mails().size(), 1u);
  const auto [sentHeader, sentBody] = HeaderAndBody(SameBoundary(direct.Mails()[0]));
  const auto [relayedHeader, relayedBody] = HeaderAndBody(SameBoundary(provider.Mails()[0]));
  EXPECT_TRUE(sentBody == relayedBody) << "the body changed on its way through the relay";
  EXPECT_GT(sentBody.size(), nodelist.size() * 4 / 3);
  // The relay adds its own header lines; ours stay as they were, in order.
  std::size_t at = 0;
  for (std::size_t from = 0; from < sentHeader.size();) {
    const std::size_t end = sentHeader.find("\r\n", from);
    const std::string line = sentHeader.substr(from, end + 2 - from);
    const std::size_t found = relayedHeader.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << relayedHeader;
    at = found + line.size();
    from = end + 2;
  }
}

}  // namespace
