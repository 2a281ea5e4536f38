// The shape of every mail, the Base64 encoder and the attachment part, as
// a server receives them.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>

#include "netferry/core/Activity.h"
#include "netferry/core/Base64.h"
#include "netferry/sending/HeaderTemplate.h"
#include "netferry/sending/MailLayout.h"
#include "platform/runtime/RunError.h"
#include "tests/sending/ContentFixture.h"

namespace {

// Base64 the plain way, six bits at a time, for comparison.
std::string ReferenceBase64(std::string_view bytes) {
  // A six-bit value is used directly as the index here, so 0 gives "A", 26 "a", 52 "0" and 63 "/".
  // The order of the characters is the encoding itself.
  static const char* Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char b : bytes) {
    // At most 5 bits are left over from the byte before, so no more than 13 low bits of the
    // register matter. Older bits run off the top of the unsigned value, which is well defined in
    // C++, and the mask of 63 hides those still there.
    bits = bits << 8 | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += Alphabet[(bits >> held) & 63];
    }
  }
  // One byte left over leaves 2 bits and two bytes leave 4; they are filled up with zero bits on
  // the right. For "f" (0x66) the loop emits 25, "Z"; the remaining bits 10 become 100000, which
  // is 32, "g", and the padding makes it "Zg==".
  if (held > 0) out += Alphabet[(bits << (6 - held)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// The seed fixes the sequence, so a failing size or count fails again with the same bytes on the
// next run.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Loads a test block: the bytes at the front, zeros behind them. The copy has no bounds check, so
// callers must pass at most 57 bytes.
std::string Block(std::string_view bytes, uint8_t (&block)[57]) {
  std::memset(block, 0, sizeof block);
  std::memcpy(block, bytes.data(), bytes.size());
  return std::string(bytes);
}

// 8 of "0123456789ABCDEF", then ".PKT".
bool IsPacketName(std::string_view name) {
  // The length is tested first because substr(8) throws on a name shorter than 8 characters; the
  // || stops before it gets there.
  if (name.size() != 12 || name.substr(8) != ".PKT") return false;
  for (char c : name.substr(0, 8))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

TEST(EncodeBase64Block, KnownVectorsAndThePaddingRuleForEveryCount) {
  uint8_t block[57];
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                                                         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    Block(plain, block);
    EXPECT_EQ(EncodeBase64Block(block, static_cast<int>(std::strlen(plain))), encoded) << plain;
  }
  const std::string bytes = RandomBytes(57, 7);
  for (int count = 0; count <= 57; ++count) {
    SCOPED_TRACE(count);
    Block(std::string_view(bytes).substr(0, count), block);
    const std::string line = EncodeBase64Block(block, count);
    EXPECT_EQ(line, ReferenceBase64(std::string_view(bytes).substr(0, count)));
    // The rule as the layout states it: Count x 4 / 3 characters for a
    // whole number of groups, else one more and "=" up to a multiple of 4.
    const std::size_t kept = count * 4 / 3 + (count % 3 == 0 ? 0 : 1);
    // The position of the first "=" equals the number of characters before it. For a count of 4,
    // 16 / 3 is 5 and the broken group adds one, so "=" is expected at 6, as in "Zm9vYg==". For 3
    // there is no padding and find gives npos.
    EXPECT_EQ(line.find('='), count % 3 == 0 ? std::string::npos : kept);
    EXPECT_EQ(line.size() % 4, 0u);
    EXPECT_LE(line.size(), 76u);
  }
  // The block still holds all 57 bytes from the last pass of the loop. They form 19 groups of
  // three, hence 19 x 4 = 76 characters, the longest line an attachment can have.
  EXPECT_EQ(EncodeBase64Block(block, 57).size(), 76u);
  // Bytes past the count never show, whatever the block holds there.
  std::memset(block, 0xFF, sizeof block);
  block[0] = 'f';
  // If the next byte leaked in, its four high bits would turn the second character from 100000
  // ("g") into 101111 ("v") and the result would read "Zv==".
  EXPECT_EQ(EncodeBase64Block(block, 1), "Zg==");
}

TEST(MessageBoundary, IsDrawnAfreshBelow65000) {
  std::set<int> seen;
  int lowest = 65535, highest = 0;
  for (int i = 0; i < 20000; ++i) {
    const int b = DrawMessageBoundary();
    ASSERT_LT(b, 65000);
    seen.insert(b);
    lowest = std::min(lowest, b);
    highest = std::max(highest, b);
  }
  // Uniform over 65000 values: 20000 draws reach into both ends and rarely
  // repeat (about 17,300 distinct values are expected).
  EXPECT_LT(lowest, 650);
  // Each bound leaves one percent of the range, 650 values, at its end. With 20000 even draws the
  // chance of missing such a strip is negligible, so a failure here points at the range or the
  // distribution.
  EXPECT_GT(highest, 64350);
  EXPECT_GT(seen.size(), 16500u);
}

TEST(RandomPacketName, EightHexDigitsAndPktWithEveryDigitInEveryPlace) {
  // One set for each of the 8 places, holding the characters seen there. A place that is stuck or
  // draws from a part of the digits ends with fewer than 16.
  std::set<char> digits[8];
  std::set<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = RandomPacketName();
    ASSERT_TRUE(IsPacketName(name)) << name;
    names.insert(name);
    for (int k = 0; k < 8; ++k) digits[k].insert(name[k]);
  }
  // There are 16^8, about 4.3 billion, possible names, so with even draws a repeat among 2000 is
  // expected in fewer than one run in two thousand.
  EXPECT_EQ(names.size(), 2000u);
  for (const auto& d : digits) EXPECT_EQ(d.size(), 16u);
}

TEST(ExpandSubject, FillsTheFirstOfEachMacroInAnyCase) {
  struct TCase {
    const char* Setting;
    const char* Name;
    // Sizes must stay 64 bits wide up to the text: the 4 GiB row uses 2^32 + 10, which would come
    // out as "10" if it passed through 32 bits.
    int64_t Size;
    std::string Subject;
  } cases[] = {
      {"File $filename$ of $FILESIZE$ bytes", "ABC.ZIP", 1234, "File ABC.ZIP of 1234 bytes"},
      {"$FILENAME$ and $FILENAME$, $FileSize$ $filesize$", "A.ZIP", 5, "A.ZIP and $FILENAME$, 5 $filesize$"},
      {"no macros", "A.ZIP", 5, "no macros"},
      {"4 GiB: $FILESIZE$", "BIG.ISO", 4294967306LL, "4 GiB: 4294967306"},
      // A file name is outside input: nothing in it may break the header line.
      {"[$FILENAME$]", "A\r\nBcc: x\t.ZIP", 1, "[ABcc: x.ZIP]"},
      {"", "A.ZIP", 1, ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(ExpandSubject(c.Setting, c.Name, c.Size), c.Subject) << c.Setting;
  // Each step's result is cut to 255 characters.
  EXPECT_EQ(ExpandSubject(std::string(250, 's') + "$FILENAME$", "LONGNAME.ZIP", 1),
            std::string(250, 's') + "LONGN");
}

// A whole attachment mail, built as the send task builds it, line by line
// and through an independent MIME parser.
TEST_F(ContentTest, AnAttachmentMailLineByLine) {
  // 58 bytes are one full block and one byte more, the smallest size that shows both a full line
  // of 76 characters and a padded last line.
  const std::string data = RandomBytes(58, 58);
  Write("files/report.zip", data);
  TRedirect redirect{"2:230/150.0", "node@example.org", "Node Sysop", false};
  const TSendEntry entry = Entry(skListedFile, At("files/report.zip"));
  uint16_t boundary = 0;
  int64_t sent = -1;
  // The order of these calls is the order of the mail: the header, the text part that the subject
  // line opens, the template, the attachment, an empty line and the closing boundary. One boundary
  // number has to go to all four calls that take it, or a reader could not split the parts.
  const TLines lines = Deliver([&](TMailSession& s) {
    boundary = DrawMessageBoundary();
    SendMailHeader(s, redirect, boundary);
    SendTextPartOpening(s, ExpandSubject("File $FILENAME$, $FILESIZE$ bytes", "report.zip", 58), boundary);
    SendHeaderTemplate(s, entry, 58);
    platform::files::TFile file;
    // A failed ASSERT inside the lambda leaves just the lambda. The test goes on, and the
    // comparison of the lines and of sent, still -1, then fails as well.
    ASSERT_TRUE(file.Open(entry.Path, platform::files::TFile::fmRead));
    sent = SendAttachment(s, file, entry, boundary, nullptr);
    SendContent(s, "");
    SendMailEnd(s, boundary);
  });
  const std::string b = std::to_string(boundary);
  const std::string encoded = ReferenceBase64(data);
  EXPECT_EQ(lines, (TLines{"X-Mailer: Netferry Mailer 2.00 (32)",
                           "Mime-Version: 1.0",
                           "Content-type: Multipart/Mixed; boundary=Message-Boundary-" + b,
                           "To: Node Sysop <node@example.org>",
                           "From: Gateway <gate@example.org>",
                           "Subject: File report.zip, 58 bytes",
                           "",
                           "",
                           "--Message-Boundary-" + b,
                           "Content-type: text/plain; charset=US-ASCII",
                           "Content-transfer-encoding: 7BIT",
                           "Content-description: Mail message body",
                           "",
                           "--Message-Boundary-" + b,
                           "Content-type: application/octet-stream; name=report.zip",
                           "Content-transfer-encoding: BASE64",
                           "",
                           encoded.substr(0, 76),
                           encoded.substr(76),
                           "",
                           "--Message-Boundary-" + b + "--",
                           "",
                           "",
                           "."}));
  EXPECT_EQ(sent, 58);
  EXPECT_EQ(encoded.substr(76), std::string(encoded.substr(76, 2)) + "==");
  // This test writes no HEADER.TXT, so the template adds no line between the two part headers
  // above, and the notice must turn up in the log instead of in the mail.
  const TLines memo = Lines(true);
  EXPECT_NE(std::find(memo.begin(), memo.end(), "-- No header file defined"), memo.end());

  // What a mail reader makes of it.
  const TParsedMail mail = ParseMail(MailText(TLines(lines.begin(), lines.end() - 1)));
  // The last line, the lone dot, was left out of the parsed text because it ends the SMTP data and
  // is no part of the mail.
  ASSERT_TRUE(mail.Parsed);
  EXPECT_TRUE(mail.Multipart);
  EXPECT_EQ(mail.Boundary, "Message-Boundary-" + b);
  EXPECT_EQ(mail.Defects, "");
  EXPECT_EQ(mail.Headers.size(), 6u);
  EXPECT_EQ(mail.Headers.at("to"), "Node Sysop <node@example.org>");
  EXPECT_EQ(mail.Headers.at("subject"), "File report.zip, 58 bytes");
  // The text part counts even though it is empty; a reader still finds the file as the second
  // part.
  ASSERT_EQ(mail.Parts.size(), 2u);
  EXPECT_EQ(mail.Parts[0].ContentType, "text/plain");
  EXPECT_EQ(mail.Parts[0].Payload, "");
  EXPECT_EQ(mail.Parts[1].ContentType, "application/octet-stream");
  EXPECT_EQ(mail.Parts[1].FileName, "report.zip");
  EXPECT_EQ(mail.Parts[1].Payload, data);
}

// Sizes around a block, a read of the file and nothing at all: every line
// but the last has 76 characters, a size that is a multiple of 57 ends with
// an empty line, and the lines are the file's Base64.
TEST_F(ContentTest, AttachmentLinesForTheSizesThatMatter) {
  // The read size is a whole number of blocks, 65550 bytes, so a read that ends inside the file
  // never leaves a partial block, whose padding would land in the middle of the Base64. The sizes
  // on both sides of it test that seam.
  const std::size_t read = 57 * 1150;  // what the attachment reads at once
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{56}, std::size_t{57},
                           std::size_t{58}, std::size_t{114}, read - 1, read, read + 1, 2 * read + 57}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    Write("data.bin", data);
    const TSendEntry entry = Entry(skAttachedFile, At("data.bin"));
    std::vector<int64_t> progress;
    int64_t sent = -1;
    const TLines lines = Deliver([&](TMailSession& s) {
      platform::files::TFile file;
      ASSERT_TRUE(file.Open(entry.Path, platform::files::TFile::fmRead));
      sent = SendAttachment(s, file, entry, 4711, [&](int64_t bytes) { progress.push_back(bytes); });
    });
    // Four opening lines and at least one line of content, which is needed before the iterators
    // below step over the first four.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(TLines(lines.begin(), lines.begin() + 4),
              (TLines{"--Message-Boundary-4711", "Content-type: application/octet-stream; name=data.bin",
                      "Content-transfer-encoding: BASE64", ""}));
    const TLines base64(lines.begin() + 4, lines.end());
    // The division rounds down and one line is added: size 0 gives one empty line, 56 one short
    // line, 57 a full line and an empty one, 58 a full line and a short one.
    ASSERT_EQ(base64.size(), size / 57 + 1);
    std::string joined;
    for (std::size_t i = 0; i < base64.size(); ++i) {
      if (i + 1 < base64.size()) {
        EXPECT_EQ(base64[i].size(), 76u) << i;
      }
      joined += base64[i];
    }
    EXPECT_EQ(base64.back().empty(), size % 57 == 0);
    EXPECT_EQ(joined, ReferenceBase64(data));
    // One progress step after every line, with the bytes sent so far.
    ASSERT_EQ(progress.size(), base64.size());
    // The empty last line reports too, without adding bytes: size 57 gives 57 and 57, size 58
    // gives 57 and 58, size 0 a single 0.
    for (std::size_t i = 0; i < progress.size(); ++i)
      EXPECT_EQ(progress[i], static_cast<int64_t>(std::min(size, (i + 1) * 57))) << i;
    EXPECT_EQ(sent, static_cast<int64_t>(size));
  }
}

// A file that grows while it goes (a log still written to) is sent as it
// was when its part began, so no writer can make a mail endless.
TEST_F(ContentTest, AnAttachmentEndsAtTheSizeItHadWhenItBegan) {
  const std::size_t size = 57 * 1150 + 100;  // more than one read of the file
  const std::string data = RandomBytes(size, 7);
  Write("growing.log", data);
  const TSendEntry entry = Entry(skListedFile, At("growing.log"));
  int64_t sent = -1;
  bool grown = false;
  const TLines lines = Deliver([&](TMailSession& s) {
    platform::files::TFile file;
    ASSERT_TRUE(file.Open(entry.Path, platform::files::TFile::fmRead));
    // The callback runs after the first line, when the second read is still to come, so that read
    // meets a file that is already 1 MiB longer. The flag keeps the file from growing again at
    // every line.
    sent = SendAttachment(s, file, entry, 1, [&](int64_t) {
      if (grown) return;
      grown = true;
      const std::string more(1 << 20, 'x');
      // A second descriptor in append mode plays the other writer, while the attachment keeps
      // reading through its own open file.
      const int fd = ::open(entry.Path.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
      ::close(fd);
    });
  });
  // Without this check the test would also pass if the callback had not run and the file had kept
  // its size.
  EXPECT_TRUE(grown);
  EXPECT_EQ(sent, static_cast<int64_t>(size));
  ASSERT_GE(lines.size(), 4u);
  std::string joined;
  for (auto line = lines.begin() + 4; line != lines.end(); ++line) joined += *line;
  EXPECT_EQ(joined, ReferenceBase64(data));
}

TEST_F(ContentTest, APacketGoesUnderANewRandomNameEveryTimeAnyOtherFileUnderItsOwn) {
  Write("00E60096.OUT", "packet");
  Write("A\tB.ZIP", "file");
  const std::string announce = "Content-type: application/octet-stream; name=";
  TLines names;
  // The same packet is listed twice on purpose: the two names drawn for it are compared with each
  // other below.
  for (const auto& [kind, name] : {std::pair{skPacket, "00E60096.OUT"}, std::pair{skPacket, "00E60096.OUT"},
                                   std::pair{skListedFile, "A\tB.ZIP"}}) {
    const TSendEntry entry = Entry(kind, At(name));
    const TLines lines = Deliver([&](TMailSession& s) {
      platform::files::TFile file;
      ASSERT_TRUE(file.Open(entry.Path, platform::files::TFile::fmRead));
      SendAttachment(s, file, entry, 1, nullptr);
    });
    ASSERT_GE(lines.size(), 2u);
    names.push_back(lines[1]);
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(names[i].rfind(announce, 0) == 0 && IsPacketName(names[i].substr(announce.size()))) << names[i];
  EXPECT_NE(names[0], names[1]);
  // The tab is part of the name on disk, and the file is opened with it, but it is dropped from
  // the header line.
  EXPECT_EQ(names[2], "Content-type: application/octet-stream; name=AB.ZIP");
}

TEST_F(ContentTest, HeaderLinesAreCutWhereTheLayoutCutsThem) {
  const std::string n100(100, 'n'), e200(200, 'e');
  struct TCase {
    TRedirect Redirect;
    std::string FromName, FromEmail;
    std::string To, From;
  } cases[] = {
      {{"", "a@b", "", false}, "", "g@h", "To:  <a@b>", "From:  <g@h>"},
      // After the name 83 (85 for From), after " <" 85 (87), after the
      // address 213 (215), after ">" 214 (216).
      {{"", "a@b", n100, false}, n100, "g@h", "To: " + n100.substr(0, 79) + " <a@b>",
       "From: " + n100.substr(0, 79) + " <g@h>"},
      {{"", e200, "N", false}, "F", e200, "To: N <" + e200.substr(0, 206) + ">",
       "From: F <" + e200.substr(0, 206) + ">"},
      {{"", e200 + e200, n100, false}, n100, e200 + e200, "To: " + n100.substr(0, 79) + " <" + std::string(128, 'e') + ">",
       "From: " + n100.substr(0, 79) + " <" + std::string(128, 'e') + ">"},
  };
  // The fourth row reaches every limit: "To: " and 79 characters make 83, " <" makes 85, 128 of
  // the address make 213 and ">" 214. In the third row the address of 200 ends at 207 in To and
  // 209 in From, below the limits, and stays whole.
  for (const TCase& c : cases) {
    // The sender comes from the global configuration and the recipient from the redirect, so both
    // have to be set for each row before the header is sent.
    Configuration.FromName = c.FromName;
    Configuration.FromEmail = c.FromEmail;
    const TLines lines = Deliver([&](TMailSession& s) { SendMailHeader(s, c.Redirect, 0); });
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], c.To);
    EXPECT_EQ(lines[4], c.From);
  }
  // A subject is cut to 255 and its line, as every line, to 253.
  const TLines lines = Deliver([&](TMailSession& s) { SendTextPartOpening(s, std::string(300, 's'), 0); });
  ASSERT_FALSE(lines.empty());
  // "Subject: " takes 9 of the 253 characters, which leaves 244 for the text; the cut to 255 alone
  // would have let 264 through.
  EXPECT_EQ(lines[0], "Subject: " + std::string(244, 's'));
}

TEST_F(ContentTest, TextLinesLoseControlCharactersAndArriveWithTheirDots) {
  struct TCase {
    std::string Line;
    std::string Sent;    // on the wire
    std::string Stored;  // once the server has taken off a stuffed dot
  } cases[] = {
      {"plain", "plain", "plain"},
      {".", "", ""},
      {".\r", "", ""},
      {"\t.\x01", "", ""},
      {".dotted", "..dotted", ".dotted"},
      {"..", "...", ".."},
      {"...x", "....x", "...x"},
      {"a\tb\x01" "c\x1f" "d", "abcd", "abcd"},
      {"\x01.x", "..x", ".x"},
      {"", "", ""},
      {std::string(300, 'l'), std::string(253, 'l'), std::string(253, 'l')},
      // A stuffed line is cut like any other line on the wire.
      {"." + std::string(300, 'l'), ".." + std::string(251, 'l'), "." + std::string(251, 'l')},
  };
  // The rows show the order of the steps. Control characters go first, so "\t.\x01" becomes a lone
  // dot and is sent as an empty line, since a lone dot would end the mail. Then a leading dot is
  // doubled, and the cut to 253 comes last: two dots and 251 letters.
  const TLines lines = Deliver([&](TMailSession& s) {
    for (const TCase& c : cases) SendTextLine(s, c.Line);
  });
  ASSERT_EQ(lines.size(), std::size(cases));
  const TLines stored = Unstuffed(lines);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i], cases[i].Sent) << i;
    EXPECT_EQ(stored[i], cases[i].Stored) << i;
  }
}

TEST_F(ContentTest, AReadErrorInsideTheAttachmentIsARunTimeError) {
  // Three full reads, so the fault set after the first line meets a second read that still has to
  // happen.
  fixtures::WriteSized(At("big.bin"), 57 * 1150 * 3);
  const TSendEntry entry = Entry(skListedFile, At("big.bin"));
  int code = 0;
  int blocks = 0;
  const TLines lines = Deliver([&](TMailSession& s) {
    platform::files::TFile file;
    ASSERT_TRUE(file.Open(entry.Path, platform::files::TFile::fmRead));
    // The error is caught inside the lambda, so the lines sent before it can still be collected
    // and counted.
    try {
      SendAttachment(s, file, entry, 1, [&](int64_t) {
        // The disk breaks once the first read is in.
        if (++blocks == 1) platform::files::SetFault(entry.Path, platform::files::TFault::ReadFails);
      });
    } catch (const platform::ERunError& e) {
      code = e.Code;
    }
  });
  EXPECT_EQ(code, platform::reFileRead);
  // Only what the first read brought went out, and no line after it.
  EXPECT_EQ(blocks, 1150);
  // The four opening lines and the 1150 full lines of the first read.
  EXPECT_EQ(lines.size(), 4u + 1150u);
}

TEST_F(ContentTest, AStopRequestEndsTheAttachmentAfterItsCurrentBlock) {
  // 5700 bytes fit into a single read, so stopping after ten lines shows that the stop is noticed
  // between lines and not just between reads.
  fixtures::WriteSized(At("big.bin"), 57 * 100);
  const TSendEntry entry = Entry(skListedFile, At("big.bin"));
  peers::TScriptedServer server([](peers::TConnection& c) { c.DrainUntilClosed(); });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 10);
  int blocks = 0;
  int64_t sent = 0;
  ASSERT_TRUE(Run(true, [&](TMailSession& s) {
    platform::files::TFile file;
    ASSERT_TRUE(file.Open(entry.Path, platform::files::TFile::fmRead));
    sent = SendAttachment(s, file, entry, 1, [&](int64_t) {
      if (++blocks == 10) s.Abort("stop requested");
    });
  }));
  EXPECT_EQ(blocks, 10);
  // Ten lines of 57 bytes. The return value counts what was sent, not the size of the file, so a
  // caller can tell that the attachment is incomplete.
  EXPECT_EQ(sent, 570);
}
