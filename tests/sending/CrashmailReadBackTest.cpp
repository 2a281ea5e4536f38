// A stored message made a packet, read back by a real tosser: crashmail
// tosses it into its netmail area, and the message it stores there has
// the names, subject, addresses and text of the one converted.
#include <unistd.h>

#include "netferry/outbound/FidoFormats.h"
#include "netferry/sending/TextConversion.h"
#include "platform/files/Files.h"
#include "tests/sending/ContentFixture.h"

namespace {

constexpr const char* Crashmail = "/usr/bin/crashmail";

std::string Prefs(const std::string& r) {
  return "SYSOP \"Node Sysop\"\n"
         "LOGFILE \"" + r + "/crashmail.log\"\n"
         "LOGLEVEL 6\n"
         "DUPEFILE \"" + r + "/dupes\" 200\n"
         "DEFAULTZONE 2\n"
         "INBOUND \"" + r + "/in\"\n"
         "OUTBOUND \"" + r + "/out\"\n"
         "TEMPDIR \"" + r + "/tmp\"\n"
         "CREATEPKTDIR \"" + r + "/tmp\"\n"
         "PACKETDIR \"" + r + "/pkt\"\n"
         "IMPORTEMPTYNETMAIL\n"
         "AKA 2:230/150\n"
         "NETMAIL \"NETMAIL\" 2:230/150 MSG \"" + r + "/netmail\"\n"
         "AREA \"BAD\" 2:230/150 MSG \"" + r + "/bad\"\n";
}

}  // namespace

TEST_F(ContentTest, AConvertedMessageIsReadBackByCrashmail) {
  if (access(Crashmail, X_OK) != 0) GTEST_SKIP() << "crashmail is not installed";
  peers::TTempDir toss;
  for (const char* folder : {"in", "out", "tmp", "pkt", "netmail", "bad"}) fixtures::MakeDirs(toss / folder);
  toss.Write("prefs", Prefs(toss.Path()));

  fixtures::TStoredMessage m = FarMessage("Read me back");
  m.Text = fixtures::Kludge("INTL", "2:230/150 1:105/42") + fixtures::Kludge("MSGID:", "1:105/42.3 0badcafe") +
           fixtures::Kludge("FMPT", "3") + "Hello from zone 1.\rSecond line\rno CR at the end";
  Write("netmail/2.MSG", m.Bytes());
  TSendEntry entry = Entry(skMessagePacket, At("netmail/2.MSG"));
  int64_t size = static_cast<int64_t>(m.Bytes().size());
  ConvertMessageToPacket(entry, size, list, DeskSendProgress());
  const std::string packet = fixtures::ReadBytes(entry.Path);
  ASSERT_EQ(static_cast<int64_t>(packet.size()), size);
  // crashmail tosses only lower-case names of 8 hex digits.
  std::string name = platform::files::ExtractFileName(entry.Path);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  toss.Write("in/" + name, packet);

  peers::TChildProcess crashmail({Crashmail, "SETTINGS", toss / "prefs", "TOSSDIR", toss / "in"});
  ASSERT_EQ(crashmail.Wait(), 0) << crashmail.Output();
  const std::string log = toss.Read("crashmail.log");
  const std::vector<std::string> stored = fixtures::ListNames(toss / "netmail");
  ASSERT_EQ(stored.size(), 1u) << crashmail.Output() << log;
  EXPECT_EQ(fixtures::ListNames(toss / "bad"), std::vector<std::string>{});
  EXPECT_EQ(fixtures::ListNames(toss / "in"), std::vector<std::string>{}) << "not tossed: " << log;

  const std::string bytes = toss.Read("netmail/" + stored[0]);
  TStoredMessageHeader header;
  ASSERT_TRUE(ReadStoredMessageHeader(bytes, header));
  EXPECT_EQ(header.FromUserName, "Far Sysop");
  EXPECT_EQ(header.ToUserName, "Node Sysop");
  EXPECT_EQ(header.Subject, "Read me back");
  EXPECT_EQ(header.OrigNet, 105);
  EXPECT_EQ(header.OrigNode, 42);
  EXPECT_EQ(header.DestNet, 230);
  EXPECT_EQ(header.DestNode, 150);
  std::string text = bytes.substr(190);
  text = text.substr(0, text.find('\0'));
  // Its own lines: kludges aside, what was written, the last line ended,
  // and the tear line.
  std::vector<std::string> lines, kludges;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t cr = text.find('\r', at);
    const std::string line = text.substr(at, cr - at);
    (line.rfind('\x01', 0) == 0 ? kludges : lines).push_back(line);
    at = cr == std::string::npos ? text.size() : cr + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Hello from zone 1.", "Second line", "no CR at the end",
                                             "--- Netferry 2.00 (https://netferry.org)"}));
  // The kludge lines travel unchanged; the packet header gave the origin
  // with its zone and point.
  EXPECT_EQ(kludges, (std::vector<std::string>{"\x01INTL 2:230/150 1:105/42", "\x01MSGID: 1:105/42.3 0badcafe",
                                               "\x01" "FMPT 3"}));
  EXPECT_NE(log.find("Tossing " + name + " (0K) from 1:105/42.3 "), std::string::npos) << log;
}
