// Stored messages and packets as text mails, and stored messages made
// packets: the lines a server receives, the bytes of the packet, and the
// packet read back by a real tosser.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "netferry/outbound/FidoFormats.h"
#include "netferry/sending/MailLayout.h"
#include "netferry/sending/TextConversion.h"
#include "tests/sending/ContentFixture.h"

namespace {

using fixtures::Kludge;

// What a text mail reports to the mail pass.
struct THookCount {
  int Progress = 0;
  int Cleared = 0;
  TTextMailHooks Hooks() {
    return {[this] { ++Progress; }, [this] { ++Cleared; }, 4711};
  }
};

TLines Opening(const std::string& subject) {
  return {"Subject: " + subject,
          "",
          "",
          "--Message-Boundary-4711",
          "Content-type: text/plain; charset=US-ASCII",
          "Content-transfer-encoding: 7BIT",
          "Content-description: Mail message body",
          ""};
}

TLines Join(TLines a, const TLines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void PutWord(std::string& bytes, std::size_t offset, uint16_t value) {
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

}  // namespace

class TextMailTest : public ContentTest {
 protected:
  void TearDown() override {
    list.Clear();
    ContentTest::TearDown();
  }
  // A stored message in the netmail folder, its path returned.
  std::string Message(const fixtures::TStoredMessage& m, const std::string& name = "2.MSG") {
    Write("netmail/" + name, m.Bytes());
    return At("netmail/" + name);
  }
  int64_t SizeOf(const std::string& path) const { return static_cast<int64_t>(fixtures::ReadBytes(path).size()); }
  THookCount hooks;
};

TEST_F(TextMailTest, AStoredMessageAsTextLineByLine) {
  fixtures::TStoredMessage m;
  m.Subject = "Hello\tthere";
  m.Text = Kludge("MSGID:", "2:230/1 12345678") + Kludge("INTL", "2:230/150 2:230/1") + "First line\r" + ".\r" +
           ".dotted\r" + std::string(119, 'a') + "\r" + std::string(120, 'b') + "\r" + std::string(250, 'c') + "\r" +
           "\x01" + std::string(130, 'K') + "\r" + "tab\tline\r" + "last without CR" + std::string(1, '\0') +
           "after the NUL";
  m.EndWithNul = false;
  const std::string path = Message(m);
  bool opened = false;
  const TLines lines = Deliver([&](TMailSession& s) {
    opened = SendMessageAsText(s, Entry(skMessageText, path), SizeOf(path), hooks.Hooks());
  });
  EXPECT_TRUE(opened);
  const TLines text = {
      "First line",
      "",  // a lone "."
      ".dotted",
      std::string(119, 'a'),  // 119 characters and the CR are one piece
      std::string(120, 'b'),
      "",  // the CR of a 120-character line is a piece of its own
      std::string(120, 'c'),
      std::string(120, 'c'),
      std::string(10, 'c'),
      std::string(11, 'K'),  // a kludge line loses only its first piece
      "tabline",
      // The NUL goes with the control characters; what follows it is text.
      "last without CRafter the NUL",
  };
  EXPECT_EQ(Unstuffed(lines), Join(Opening("Hellothere"), text));
  EXPECT_TRUE(Has(lines, "..dotted"));
  EXPECT_EQ(hooks.Progress, 1);
  EXPECT_EQ(hooks.Cleared, 0);
  const TLines memo = Lines(true);
  EXPECT_TRUE(Has(memo, "-- Sending 2.MSG as text email"));
  EXPECT_TRUE(Has(memo, "-- No header file defined"));
}

TEST_F(TextMailTest, AMessageThatCannotBeOpenedOrHasNoWholeHeader) {
  bool opened = true;
  TLines lines = Deliver([&](TMailSession& s) {
    opened = SendMessageAsText(s, Entry(skMessageText, At("netmail/9.MSG")), 0, hooks.Hooks());
  });
  EXPECT_FALSE(opened);
  EXPECT_EQ(lines, TLines{});

  // The header cannot be read: no subject, no text part, no template.
  Write("HEADER.TXT", "template\r\n");
  Write("netmail/3.MSG", std::string(189, 'x'));
  Write("4.PKT", std::string(57, 'x'));
  for (const bool packet : {false, true}) {
    const std::string path = packet ? At("4.PKT") : At("netmail/3.MSG");
    lines = Deliver([&](TMailSession& s) {
      const TSendEntry entry = Entry(packet ? skPacket : skMessageText, path);
      opened = packet ? SendPacketAsText(s, entry, SizeOf(path), hooks.Hooks())
                      : SendMessageAsText(s, entry, SizeOf(path), hooks.Hooks());
    });
    EXPECT_TRUE(opened);
    EXPECT_EQ(lines, TLines{}) << packet;
  }
  EXPECT_EQ(hooks.Progress, 0);
  EXPECT_FALSE(Has(Lines(true), "-- 0 message(s) in Pkt-file converted to text"));
}

// A name that turned into a link to a device after the scan is not opened
// on any text path: a device has no end to read to.
TEST_F(TextMailTest, ADeviceIsNoMessageNorPacket) {
  ASSERT_EQ(::symlink("/dev/zero", At("ZERO.PKT").c_str()), 0);
  for (const bool packet : {false, true}) {
    SCOPED_TRACE(packet);
    bool opened = true;
    const TLines lines = Deliver([&](TMailSession& s) {
      const TSendEntry entry = Entry(packet ? skPacket : skMessageText, At("ZERO.PKT"));
      opened = packet ? SendPacketAsText(s, entry, 1 << 20, hooks.Hooks())
                      : SendMessageAsText(s, entry, 1 << 20, hooks.Hooks());
    });
    EXPECT_FALSE(opened);
    EXPECT_EQ(lines, TLines{});
  }
  EXPECT_EQ(hooks.Progress, 0);
}

TEST_F(TextMailTest, APacketWithTwoMessagesAsText) {
  Write("HEADER.TXT", "Converted by $VERSION$\r\n");
  fixtures::TPacket p;
  fixtures::TPackedMessage first;
  first.Subject = "First\x01 subject";
  first.Text = Kludge("MSGID:", "2:230/1 1") + "Hello\r.\rBye\r";
  fixtures::TPackedMessage second;
  second.Subject = "Second subject";
  second.Text = "\x01PID: x\rTwo\r";
  p.Messages = {first, second};
  Write("00E60096.OUT", p.Bytes());
  const TLines lines = Deliver([&](TMailSession& s) {
    SendPacketAsText(s, Entry(skPacket, At("00E60096.OUT")), SizeOf(At("00E60096.OUT")), hooks.Hooks());
  });
  // Each message text after the CR CR put in for its header; the packet's
  // closing NULs and CR CR give the last two empty lines.
  EXPECT_EQ(lines, Join(Opening("First subject"), {"", "", "Hello", "", "Bye", "", "", "Two", "", "",
                                                    "Converted by 2.00"}));
  EXPECT_EQ(hooks.Progress, 1);
  EXPECT_EQ(hooks.Cleared, 1);
  const TLines memo = Lines(true);
  EXPECT_TRUE(Has(memo, "-- Sending 00E60096.OUT as text email"));
  EXPECT_TRUE(Has(memo, "-- 2 message(s) in Pkt-file converted to text"));
}

TEST_F(TextMailTest, AnEmptyFirstSubjectAndAPacketWithoutMessages) {
  fixtures::TPacket p;
  fixtures::TPackedMessage m;
  m.Text = "Text\r";
  p.Messages = {m, m};
  Write("a.pkt", p.Bytes());
  TLines lines = Deliver([&](TMailSession& s) {
    SendPacketAsText(s, Entry(skPacket, At("a.pkt")), SizeOf(At("a.pkt")), hooks.Hooks());
  });
  EXPECT_EQ(lines, Join(Opening(""), {"", "", "Text", "", "", "Text", "", ""}));

  // No message: no subject and no text-part headers, only the empty lines
  // of the packet's end.
  p.Messages.clear();
  Write("b.pkt", p.Bytes());
  lines = Deliver([&](TMailSession& s) {
    SendPacketAsText(s, Entry(skPacket, At("b.pkt")), SizeOf(At("b.pkt")), hooks.Hooks());
  });
  EXPECT_EQ(lines, (TLines{"", ""}));
  EXPECT_TRUE(Has(Lines(true), "-- 0 message(s) in Pkt-file converted to text"));
}

// A packet over 65,535 bytes is converted whole, every message of it.
TEST_F(TextMailTest, APacketOver64KiBArrivesWhole) {
  fixtures::TPacket p;
  TLines expected = Opening("one");
  for (const char* subject : {"one", "two", "three"}) {
    fixtures::TPackedMessage m;
    m.Subject = subject;
    expected.push_back("");
    expected.push_back("");
    const int count = std::string(subject) == "two" ? 700 : 2;
    for (int i = 0; i < count; ++i) {
      const std::string line = std::string(subject) + " " + std::to_string(i) + " " + std::string(100, 'z');
      m.Text += line + "\r";
      expected.push_back(line);
    }
    p.Messages.push_back(m);
  }
  expected.push_back("");
  expected.push_back("");
  const std::string bytes = p.Bytes();
  ASSERT_GT(bytes.size(), 70000u);
  Write("big.pkt", bytes);
  const TLines lines = Deliver([&](TMailSession& s) {
    SendPacketAsText(s, Entry(skPacket, At("big.pkt")), SizeOf(At("big.pkt")), hooks.Hooks());
  });
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(Has(Lines(true), "-- 3 message(s) in Pkt-file converted to text"));
}

TEST_F(TextMailTest, AStoredMessageMadeAPacketByteByByte) {
  fixtures::TStoredMessage m = FarMessage("Packet me");
  m.Attribute |= fixtures::attrKillSent;
  const std::string kludges = Kludge("INTL", "2:230/150 1:105/42") + Kludge("MSGID:", "1:105/42.3 12345678") +
                              Kludge("FMPT", "3") + Kludge("TOPT", "7");
  m.Text = kludges + "Hello\rlast line without CR";
  const std::string path = Message(m);
  const int64_t messageSize = SizeOf(path);
  list.UniqueBytes = 5000;
  TSendEntry entry = Entry(skMessagePacket, path);
  int64_t size = messageSize;
  ConvertMessageToPacket(entry, size, list, DeskSendProgress());

  EXPECT_EQ(entry.Source, path);
  const std::string folder = program.Path() + "/";
  ASSERT_EQ(entry.Path.rfind(folder, 0), 0u) << entry.Path;
  const std::string name = entry.Path.substr(folder.size());
  ASSERT_EQ(name.size(), 12u);
  EXPECT_EQ(name.substr(8), ".PKT");
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), 8u);

  // The header as the table has it: nodes and nets from the stored header,
  // zones from INTL (destination) and MSGID (origin), points from FMPT and TOPT.
  std::string header(58, '\0');
  PutWord(header, 0, 42);
  PutWord(header, 2, 150);
  PutWord(header, 18, 2);
  PutWord(header, 20, 105);
  PutWord(header, 22, 230);
  header[24] = 5;
  header[25] = 2;
  PutWord(header, 34, 1);
  PutWord(header, 36, 2);
  PutWord(header, 40, 0x0100);
  header[42] = 1;
  header[43] = 0;
  PutWord(header, 44, 0x0001);
  PutWord(header, 46, 1);
  PutWord(header, 48, 2);
  PutWord(header, 50, 3);
  PutWord(header, 52, 7);
  std::string message(34, '\0');
  PutWord(message, 0, 2);
  PutWord(message, 2, 42);
  PutWord(message, 4, 150);
  PutWord(message, 6, 105);
  PutWord(message, 8, 230);
  PutWord(message, 10, fixtures::attrPrivate | fixtures::attrKillSent);  // Local cleared
  message.replace(14, 20, m.Bytes().substr(144, 20));
  const std::string expected = header + message + "Node Sysop" + '\0' + "Far Sysop" + '\0' + "Packet me" + '\0' +
                               kludges + "Hello\rlast line without CR\r" +
                               "--- Netferry 2.00 (https://netferry.org)\r" + std::string(3, '\0');
  const std::string bytes = fixtures::ReadBytes(entry.Path);
  EXPECT_EQ(bytes, expected);
  for (std::size_t i = 0; i < std::min(bytes.size(), expected.size()); ++i)
    if (bytes[i] != expected[i]) {
      ADD_FAILURE() << "first difference at byte " << i;
      break;
    }
  EXPECT_EQ(size, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(list.UniqueBytes, 5000 - messageSize + static_cast<int64_t>(expected.size()));
}

TEST_F(TextMailTest, ZonesPointsAndTheEndOfTheConvertedText) {
  struct TCase {
    std::string Text;
    uint16_t OrigZone, DestZone, OrigPoint, DestPoint;
    std::string PacketText;  // up to the tear line
  } cases[] = {
      // Without INTL the destination is in the origin's zone.
      {Kludge("MSGID:", "1:105/42 abc") + "Hi\r", 1, 1, 0, 0, Kludge("MSGID:", "1:105/42 abc") + "Hi\r"},
      {"Hi\r", 0, 0, 0, 0, "Hi\r"},
      {Kludge("INTL", "2:230/150 1:105/42") + "Hi", 0, 2, 0, 0, Kludge("INTL", "2:230/150 1:105/42") + "Hi\r"},
      // A point value is read from at most five characters.
      {Kludge("FMPT", "1234567") + Kludge("TOPT", "12"), 0, 0, 12345, 12,
       Kludge("FMPT", "1234567") + Kludge("TOPT", "12")},
      // The text ends at its NUL, as the netmail scan reads it: nothing after
      // it is text or kludge.
      {std::string("Hi\r") + '\0' + Kludge("TOPT", "9"), 0, 0, 0, 0, "Hi\r"},
      {"", 0, 0, 0, 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    fixtures::TStoredMessage m;
    m.Text = c.Text;
    const std::string path = Message(m);
    TSendEntry entry = Entry(skMessagePacket, path);
    int64_t size = SizeOf(path);
    ConvertMessageToPacket(entry, size, list, DeskSendProgress());
    const std::string bytes = fixtures::ReadBytes(entry.Path);
    TPacketHeader header;
    ASSERT_TRUE(ReadPacketHeader(bytes, header));
    EXPECT_EQ(header.OrigZone, c.OrigZone);
    EXPECT_EQ(header.QOrigZone, c.OrigZone);
    EXPECT_EQ(header.DestZone, c.DestZone);
    EXPECT_EQ(header.QDestZone, c.DestZone);
    EXPECT_EQ(header.OrigPoint, c.OrigPoint);
    EXPECT_EQ(header.DestPoint, c.DestPoint);
    const std::size_t text = 58 + 34 + m.To.size() + m.From.size() + m.Subject.size() + 3;
    ASSERT_GT(bytes.size(), text);
    EXPECT_EQ(bytes.substr(text), c.PacketText + "--- Netferry 2.00 (https://netferry.org)\r" + std::string(3, '\0'));
    EXPECT_EQ(size, static_cast<int64_t>(bytes.size()));
  }
}

TEST_F(TextMailTest, AConversionThatStopsEarlyLeavesNoPacket) {
  // Missing message, header too short: Path names a packet that is not there.
  Write("netmail/3.MSG", std::string(100, 'x'));
  for (const std::string& path : {At("netmail/9.MSG"), At("netmail/3.MSG")}) {
    list.UniqueBytes = 100;
    TSendEntry entry = Entry(skMessagePacket, path);
    int64_t size = 100;
    ConvertMessageToPacket(entry, size, list, DeskSendProgress());
    EXPECT_EQ(entry.Source, path);
    EXPECT_TRUE(entry.Path.ends_with(".PKT")) << entry.Path;
    EXPECT_FALSE(platform::files::FileExists(entry.Path));
    EXPECT_EQ(size, 100);
    EXPECT_EQ(list.UniqueBytes, 100);
  }
  EXPECT_EQ(fixtures::ListNames(program.Path()), (std::vector<std::string>{"netmail"}));
}

// A disk that fills while the packet is written: a broken packet would be
// sent and the message booked as sent; without it the message goes again.
TEST_F(TextMailTest, APacketThatCannotBeWrittenWholeIsNotLeftToBeSent) {
  fixtures::TStoredMessage m;
  m.Text = std::string(5000, 't') + "\r";
  const std::string path = Message(m);
  TSendEntry entry = Entry(skMessagePacket, path);
  int64_t size = SizeOf(path);
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limit = old;
  limit.rlim_cur = 1000;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  ConvertMessageToPacket(entry, size, list, DeskSendProgress());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(size, SizeOf(path));
  EXPECT_FALSE(platform::files::FileExists(entry.Path));
  EXPECT_EQ(fixtures::ListNames(program.Path()), (std::vector<std::string>{"netmail"}));
}

// A text mail through a real SMTP server: the dot lines of the message and
// the template arrive as they were written, and a mail reader sees the
// text part as sent.
TEST_F(TextMailTest, ATextMailThroughARealServerKeepsItsDotLines) {
  peers::TSmtpServer smtp;
  if (!smtp.Running()) GTEST_SKIP() << "aiosmtpd did not start: " << smtp.Process().Output();
  peers::TServicesFile services(smtp.Port(), 0);
  Configure(true, "127.0.0.1", 10);
  Write("HEADER.TXT", ".\r\n.signature of $FILENAME$\r\n..\r\n");
  fixtures::TStoredMessage m = FarMessage("Dots");
  m.Text = Kludge("MSGID:", "1:105/42 1") + "Hello\r.\r.dotted\r...\rend\r";
  const std::string path = Message(m);
  const TRedirect redirect{"2:230/150.0", "node@example.org", "Node", true};
  ASSERT_TRUE(Run(true, [&](TMailSession& s) {
    for (const std::string command : {"", "HELO netferry", "MAIL FROM:<gate@example.org>",
                                      "RCPT TO:<node@example.org>", "DATA"}) {
      if (!command.empty()) SendCommand(s, command);
      ReadReply(s);
    }
    SendMailHeader(s, redirect, 4711);
    SendMessageAsText(s, Entry(skMessageText, path), SizeOf(path), hooks.Hooks());
    SendMailEnd(s, 4711);
    ReadReply(s);
    SendCommand(s, "QUIT");
    ReadReply(s);
  }));
  ASSERT_EQ(smtp.Mails().size(), 1u) << smtp.Process().Output();
  const TLines text = {"Hello", "", ".dotted", "...", "end", "", "", ".signature of 2.MSG", ".."};
  TLines lines = {"X-Mailer: Netferry Mailer 2.00 (32)", "Mime-Version: 1.0",
                  "Content-type: Multipart/Mixed; boundary=Message-Boundary-4711", "To: Node <node@example.org>",
                  "From: Gateway <gate@example.org>"};
  lines = Join(Join(Join(lines, Opening("Dots")), text), {"--Message-Boundary-4711--", "", ""});
  EXPECT_EQ(smtp.Mails()[0], MailText(lines));

  const TParsedMail mail = ParseMail(smtp.Mails()[0]);
  ASSERT_TRUE(mail.Parsed);
  EXPECT_EQ(mail.Defects, "");
  ASSERT_EQ(mail.Parts.size(), 1u);
  EXPECT_EQ(mail.Parts[0].ContentType, "text/plain");
  // The line end before a delimiter belongs to the delimiter.
  std::string payload;
  for (const std::string& l : text) payload += (payload.empty() ? "" : "\n") + l;
  EXPECT_EQ(mail.Parts[0].Payload, payload);
}
