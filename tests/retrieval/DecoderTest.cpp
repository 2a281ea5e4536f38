// The message-text loop against mails made by independent tools (Python's
// email package, mpack) and hand-made ones for the edge cases: decoded
// files byte for byte, the saved copy's lines, the log lines and the
// progress fields.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/core/Base64.h"
#include "netferry/retrieval/AttachmentDecoder.h"
#include "netferry/tasks/DeskProgress.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/files/Files.h"
#include "platform/forms/Renderer.h"
#include "platform/threads/Clock.h"
#include "tests/fixtures/ActivityCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/peers/Peers.h"

namespace {

using Lines = std::vector<std::string>;

// The lines of a mail as the POP3 reader hands them on: a source that
// ends with the mail, and can move the test clock as each line arrives.
class TLineSource : public TMessageLines {
 public:
  explicit TLineSource(Lines lines, int64_t msPerLine = 0) : lines_(std::move(lines)), msPerLine_(msPerLine) {}
  bool Next(std::string_view& Line) override {
    if (next_ >= lines_.size()) {
      ++readsAfterEnd_;
      return false;
    }
    if (BeforeLine) BeforeLine(lines_[next_]);
    if (msPerLine_ > 0) platform::clock::StepTestClock(msPerLine_);
    // A copy of its own, gone at the next call: a loop that keeps a view
    // of a line too long shows here.
    line_ = lines_[next_++];
    Line = line_;
    return true;
  }
  int ReadsAfterEnd() const { return readsAfterEnd_; }
  // Called with each line before it is handed on.
  std::function<void(const std::string&)> BeforeLine;

 private:
  Lines lines_;
  std::string line_;
  int64_t msPerLine_;
  std::size_t next_ = 0;
  int readsAfterEnd_ = 0;
};

class TRecordedCopy : public TSavedCopy {
 public:
  void WriteLine(std::string_view Line) override { Lines.emplace_back(Line); }
  ::Lines Lines;
};

// CR LF, LF or CR end a line; a line longer than 255 characters comes in
// pieces, as the reader delivers it.
Lines MailLines(std::string_view bytes) {
  Lines lines;
  std::string line;
  auto end = [&] {
    lines.push_back(line);
    line.clear();
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      end();
    } else {
      line += c;
      if (line.size() == 255) end();
    }
  }
  if (!line.empty()) end();
  return lines;
}

std::string RandomBytes(std::size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// A plain encoder for the hand-made mails: 76 characters a line.
Lines Base64Lines(std::string_view bytes) {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    text += Alphabet[(v >> 18) & 63];
    text += Alphabet[(v >> 12) & 63];
    text += i + 1 < bytes.size() ? Alphabet[(v >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? Alphabet[v & 63] : '=';
  }
  Lines lines;
  for (std::size_t i = 0; i < text.size(); i += 76) lines.push_back(text.substr(i, 76));
  return lines;
}

void Append(Lines& to, const Lines& from) { to.insert(to.end(), from.begin(), from.end()); }

// A mail in the send side's layout: an unquoted boundary, a text part, the
// given parts, the closing boundary and two empty lines.
Lines HandMail(const std::vector<Lines>& parts, bool closed = true, const std::string& typeLine = {}) {
  const std::string b = "Message-Boundary-4711";
  Lines mail = {"From: sysop@example.org", "Subject: FILE.ZIP",
                typeLine.empty() ? "Content-type: Multipart/Mixed; boundary=" + b : typeLine,
                "",
                "",
                "--" + b,
                "Content-type: text/plain; charset=US-ASCII",
                "",
                "A file for you."};
  for (const Lines& part : parts) {
    mail.push_back("--" + b);
    Append(mail, part);
  }
  if (closed) Append(mail, {"--" + b + "--", "", ""});
  return mail;
}

Lines Base64Part(const std::string& name, std::string_view bytes) {
  Lines part = {"Content-type: application/octet-stream; name=" + name, "Content-transfer-encoding: BASE64", ""};
  Append(part, Base64Lines(bytes));
  part.push_back("");
  return part;
}

// Writes mails with Python's email package. Each mail: "api" new
// (EmailMessage) or legacy (MIMEMultipart), a text body, and parts made of
// a file's bytes under a name, Base64 or 7bit text.
const char* const PythonMaker = R"(
import json, sys
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.application import MIMEApplication
from email.mime.text import MIMEText
import email.policy
for mail in json.load(open(sys.argv[1])):
    if mail['api'] == 'new':
        m = EmailMessage()
        m['From'] = 'Sysop <sysop@example.org>'
        m['To'] = 'gate@example.net'
        m['Subject'] = 'files'
        m.set_content(mail['text'])
        for p in mail['parts']:
            data = open(p['path'], 'rb').read()
            if p['cte'] == '7bit':
                m.add_attachment(data.decode('ascii'), filename=p['name'], cte='7bit')
            else:
                m.add_attachment(data, maintype='application', subtype='octet-stream', filename=p['name'])
        out = m.as_bytes(policy=email.policy.SMTP)
    else:
        m = MIMEMultipart()
        m['Subject'] = 'files'
        m.attach(MIMEText(mail['text']))
        for p in mail['parts']:
            data = open(p['path'], 'rb').read()
            a = MIMEApplication(data, Name=p['name'])
            a['Content-Disposition'] = 'attachment; filename="%s"' % p['name']
            m.attach(a)
        out = m.as_bytes()
    open(mail['out'], 'wb').write(out)
)";

struct TPart {
  std::string name;
  std::string bytes;
  bool text = false;  // 7bit instead of Base64
};

std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

class DecoderTest : public ::testing::Test {
 protected:
  class TQuietRenderer : public platform::forms::TRenderer {
   public:
    platform::forms::TSize ScreenSize() const override { return {1024, 768}; }
    int MessageBox(std::string_view, std::string_view, unsigned) override { return platform::forms::IDOK; }
  };

  void SetUp() override {
    platform::forms::SetRenderer(&renderer);
    desk = std::make_unique<TRelaydesk>();
    Relaydesk = desk.get();
    // After the window, which binds its own memos.
    capture = std::make_unique<fixtures::TActivityCapture>();
    savedInbound = Configuration.InboundDir;
    fixtures::MakeDirs(Inbound());
    Configuration.InboundDir = Inbound() + "\\";
  }
  void TearDown() override {
    Configuration.InboundDir = savedInbound;
    platform::files::ClearFaults();
    if (platform::clock::TestClockInUse()) platform::clock::UseRealClock();
    capture.reset();
    Relaydesk = nullptr;
    desk.reset();
    platform::forms::SetRenderer(nullptr);
  }

  std::string Inbound() const { return dir / "IN"; }
  // The file's bytes; empty when there is none.
  std::string Decoded(const std::string& name) const {
    const std::vector<std::string> names = InboundNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) return "";
    return fixtures::ReadBytes(Inbound() + "/" + name);
  }
  std::vector<std::string> InboundNames() const { return fixtures::ListNames(Inbound()); }
  std::string Field(platform::forms::TEdit TRelaydesk::*field) const { return (desk.get()->*field).Text(); }

  Lines Run(TLineSource& source) {
    // As the session does at the start of each mail.
    ShowDeskField(&TRelaydesk::GetFilename, "");
    ShowDeskField(&TRelaydesk::GetByteProgress, "");
    TRecordedCopy copy;
    RunMessageText(source, copy, DeskGetProgress());
    EXPECT_EQ(source.ReadsAfterEnd(), 1) << "the loop reads once more after the mail has ended";
    return copy.Lines;
  }
  Lines Run(const Lines& mail) {
    TLineSource source(mail);
    return Run(source);
  }

  // Python's mails, one file each, read back as lines.
  std::vector<Lines> PythonMails(const std::string& api, const std::vector<std::vector<TPart>>& mails) {
    std::string json = "[";
    for (std::size_t m = 0; m < mails.size(); ++m) {
      json += std::string(m ? "," : "") + "{\"api\":\"" + api + "\",\"text\":\"A file for you.\\n.dot\\n\",";
      json += "\"out\":" + JsonText(dir / ("mail" + std::to_string(m) + ".eml")) + ",\"parts\":[";
      for (std::size_t p = 0; p < mails[m].size(); ++p) {
        const TPart& part = mails[m][p];
        const std::string path = dir / ("part" + std::to_string(m) + "_" + std::to_string(p));
        fixtures::WriteBytes(path, part.bytes);
        json += std::string(p ? "," : "") + "{\"path\":" + JsonText(path) + ",\"name\":" + JsonText(part.name) +
                ",\"cte\":\"" + (part.text ? "7bit" : "base64") + "\"}";
      }
      json += "]}";
    }
    json += "]";
    dir.Write("mails.json", json);
    peers::TChildProcess python({"/usr/bin/python3", "-c", PythonMaker, dir / "mails.json"});
    EXPECT_EQ(python.Wait(), 0) << python.Output();
    std::vector<Lines> lines;
    for (std::size_t m = 0; m < mails.size(); ++m)
      lines.push_back(MailLines(dir.Read("mail" + std::to_string(m) + ".eml")));
    return lines;
  }

  Lines MpackMail(const std::string& name, const std::string& bytes, bool withText) {
    const std::string source = dir / ("mpack/" + name);
    fixtures::WriteBytes(source, bytes);
    ::unlink((dir / "mpack.eml").c_str());  // mpack writes no file over another
    std::vector<std::string> argv = {"/usr/bin/mpack", "-s", "files", "-o", dir / "mpack.eml"};
    if (withText) {
      dir.Write("desc.txt", "A file for you.\n");
      argv.insert(argv.begin() + 3, {"-d", dir / "desc.txt"});
    }
    argv.push_back(source);
    peers::TChildProcess mpack(argv);
    EXPECT_EQ(mpack.Wait(), 0) << mpack.Output();
    return MailLines(dir.Read("mpack.eml"));
  }

  TQuietRenderer renderer;
  fixtures::TTempDir dir;
  std::unique_ptr<TRelaydesk> desk;
  std::unique_ptr<fixtures::TActivityCapture> capture;
  std::string savedInbound;
};

// The mail without the empty line that opens the data of each named file.
Lines WithoutOpeningLines(Lines mail, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    auto at = std::find_if(mail.begin(), mail.end(),
                           [&](const std::string& l) { return l.find("filename=\"" + name + "\"") != std::string::npos; });
    EXPECT_NE(at, mail.end()) << name;
    at = std::find(at, mail.end(), "");
    EXPECT_NE(at, mail.end()) << name;
    if (at != mail.end()) mail.erase(at);
  }
  return mail;
}

// ---- Mails of independent tools ------------------------------------------

TEST_F(DecoderTest, PythonMailsDecodeByteForByteWithEitherApi) {
  // Empty, a part of a line, whole lines, and whole lines with 1 and 2
  // bytes more ("==" and "=" at the end).
  const std::size_t sizes[] = {0, 1, 2, 57 * 300, 57 * 300 + 1, 57 * 300 + 2};
  for (const std::string api : {"new", "legacy"}) {
    SCOPED_TRACE(api);
    std::vector<std::vector<TPart>> mails;
    for (const std::size_t size : sizes)
      mails.push_back({{"S" + std::to_string(size) + ".BIN", RandomBytes(size, static_cast<uint32_t>(size))}});
    const std::vector<Lines> lines = PythonMails(api, mails);
    for (std::size_t m = 0; m < mails.size(); ++m) {
      const TPart& part = mails[m][0];
      SCOPED_TRACE(part.name);
      capture->Clear();
      const Lines copy = Run(lines[m]);
      EXPECT_EQ(Decoded(part.name), part.bytes);
      EXPECT_EQ(copy, WithoutOpeningLines(lines[m], {part.name}));
      EXPECT_EQ(capture->GetLines(), (Lines{"-- Decoding " + part.name, "-- File decoded"}));
      EXPECT_EQ(Field(&TRelaydesk::GetFilename), part.name);
      EXPECT_EQ(Field(&TRelaydesk::GetByteProgress), part.bytes.empty() ? "" : std::to_string(part.bytes.size()));
      EXPECT_EQ(Field(&TRelaydesk::GetCPS), "");
      platform::files::DeleteFile(Inbound() + "/" + part.name);
    }
  }
}

TEST_F(DecoderTest, MpackMailsDecodeByteForByte) {
  // mpack's boundary is a lone "-", quoted: a boundary test finds it in
  // every line holding a hyphen, and the data still comes out whole.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{54}, std::size_t{100000}}) {
    for (const bool withText : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (withText ? " with text" : ""));
      const std::string name = "F" + std::to_string(size) + (withText ? "T" : "") + ".PKT";
      const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size));
      capture->Clear();
      const Lines mail = MpackMail(name, bytes, withText);
      const Lines copy = Run(mail);
      EXPECT_EQ(Decoded(name), bytes);
      EXPECT_EQ(copy, WithoutOpeningLines(mail, {name}));
      EXPECT_EQ(capture->GetLines(), (Lines{"-- Decoding " + name, "-- File decoded"}));
    }
  }
}

TEST_F(DecoderTest, PartRightAfterAnAttachmentIsOnlyCopied) {
  const std::vector<TPart> parts = {
      {"ONE.PKT", RandomBytes(1000, 11)}, {"TWO.PKT", RandomBytes(1000, 12)}, {"THREE.PKT", RandomBytes(1000, 13)}};
  const Lines mail = PythonMails("new", {parts})[0];
  const Lines copy = Run(mail);
  EXPECT_EQ(Decoded("ONE.PKT"), parts[0].bytes);
  EXPECT_EQ(Decoded("THREE.PKT"), parts[2].bytes);
  EXPECT_EQ(InboundNames(), (std::vector<std::string>{"ONE.PKT", "THREE.PKT"}));
  EXPECT_EQ(copy, WithoutOpeningLines(mail, {"ONE.PKT", "THREE.PKT"}));
  EXPECT_EQ(capture->GetLines(),
            (Lines{"-- Decoding ONE.PKT", "-- File decoded", "-- Decoding THREE.PKT", "-- File decoded"}));
}

TEST_F(DecoderTest, TextPartIsWrittenLineByLineWithCrLf) {
  const std::string text = "first line\n.starts with a dot\n\n  indented\nlast\n";
  const Lines mail = PythonMails("new", {{{"NOTES.TXT", text, true}}})[0];
  Run(mail);
  // Python ends the body with an empty line before the boundary, and
  // every line is written with CR LF after it: one CR LF more than the
  // text had.
  const std::string expected = "first line\r\n.starts with a dot\r\n\r\n  indented\r\nlast\r\n\r\n";
  EXPECT_EQ(Decoded("NOTES.TXT"), expected);
  EXPECT_EQ(Field(&TRelaydesk::GetByteProgress), std::to_string(expected.size()));
  EXPECT_EQ(capture->GetLines(), (Lines{"-- Decoding NOTES.TXT", "-- File decoded"}));
}

// ---- Boundary and part headers ---------------------------------------------

TEST_F(DecoderTest, BoundaryFoundQuotedOrNotOnlyOnTheContentLine) {
  const std::string bytes = RandomBytes(200, 21);
  struct TCase {
    std::string typeLine;
    bool decoded;
  };
  const TCase cases[] = {
      {"Content-type: Multipart/Mixed; boundary=Message-Boundary-4711", true},
      {"Content-Type: multipart/mixed; BOUNDARY=\"Message-Boundary-4711\"; charset=x", true},
      // Without a closing quote the rest of the line stays the boundary.
      {"Content-Type: multipart/mixed; boundary=\"Message-Boundary-4711", true},
      {"Content-Type: multipart/mixed; boundary=\"Message-Boundary-4711-other\"", false},
      // A boundary on a folded line, or on a line that is no Content- line.
      {"Content-Type: multipart/mixed;\r\n boundary=Message-Boundary-4711", false},
      {"X-Note: boundary=Message-Boundary-4711", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.typeLine);
    platform::files::DeleteFile(Inbound() + "/A.BIN");
    capture->Clear();
    Lines mail = HandMail({Base64Part("A.BIN", bytes)}, true, "");
    Lines lines = MailLines(c.typeLine);
    mail.erase(mail.begin() + 2);
    mail.insert(mail.begin() + 2, lines.begin(), lines.end());
    const Lines copy = Run(mail);
    EXPECT_EQ(Decoded("A.BIN"), c.decoded ? bytes : "");
    // Every line but the empty one that opens the data.
    Lines expected = mail;
    if (c.decoded) expected.erase(std::find(expected.begin(), expected.end(), "Content-transfer-encoding: BASE64") + 1);
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(capture->GetLines().empty(), !c.decoded);
  }
}

TEST_F(DecoderTest, BoundaryCountsOnlyAtTheStartOfALine) {
  // The bytes 04 D0 C0 encode as "BNDA": data lines that hold the short
  // boundary inside them, one of them at its very end.
  std::string bytes = RandomBytes(57 * 20, 41);
  for (const std::size_t at : {std::size_t{30}, std::size_t{57 * 3}, std::size_t{57 * 7 + 54}})
    bytes.replace(at, 3, "\x04\xD0\xC0");
  const Lines data = Base64Lines(bytes);
  ASSERT_NE(data[0].find("BNDA"), std::string::npos);
  ASSERT_EQ(data[7].substr(72), "BNDA");
  const Lines head = {"Subject: files", "Content-Type: multipart/mixed; boundary=BND", "", "--BND",
                      "Content-Type: text/plain", ""};
  const Lines part = {"--BND", "Content-Type: application/octet-stream; name=\"A.BIN\"",
                      "Content-Transfer-Encoding: base64", ""};
  struct TCase {
    const char* what;
    Lines text;  // the text part's lines
  };
  const TCase cases[] = {
      {"inside the data", {"A file for you."}},
      // A part begins only at a line of its own, never at a mention.
      {"mentioned in the text", {"Parts end at --BND and", "Content-Type: text/plain; name=NOT.TXT", ""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    platform::files::DeleteFile(Inbound() + "/A.BIN");
    capture->Clear();
    Lines mail = head;
    Append(mail, c.text);
    Append(mail, part);
    Append(mail, data);
    Append(mail, {"--BND--", ""});
    const Lines copy = Run(mail);
    EXPECT_EQ(InboundNames(), (std::vector<std::string>{"A.BIN"}));
    EXPECT_EQ(Decoded("A.BIN"), bytes);
    Lines expected = mail;
    expected.erase(std::find(expected.begin(), expected.end(), "Content-Transfer-Encoding: base64") + 1);
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(capture->GetLines(), (Lines{"-- Decoding A.BIN", "-- File decoded"}));
  }
}

TEST_F(DecoderTest, FileNameFromNameOrFilenameAndTheEncodingFromAnyContentLine) {
  const std::string bytes = RandomBytes(300, 31);
  struct TCase {
    Lines headers;
    std::string name;  // the file written, empty: none
  };
  const TCase cases[] = {
      {{"Content-Type: application/octet-stream; name=\"a.bin\"; filename=\"b.bin\"", "Content-Transfer-Encoding: base64"},
       "b.bin"},
      {{"content-type: application/octet-stream; NAME=a.bin", "CONTENT-TRANSFER-ENCODING: Base64"}, "a.bin"},
      // A later Content- line names the file anew.
      {{"Content-Type: application/octet-stream; name=a.bin", "Content-Transfer-Encoding: base64",
        "Content-Disposition: attachment; filename=\"c.bin\""},
       "c.bin"},
      // Other header lines among them do not end the headers.
      {{"Content-Type: application/octet-stream; name=a.bin", "MIME-Version: 1.0", "Content-Transfer-Encoding: base64"},
       "a.bin"},
      // A name only on a folded line is not found: the part is only copied.
      {{"Content-Type: application/octet-stream;", "\tname=\"a.bin\"", "Content-Transfer-Encoding: base64"}, ""},
      {{"Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64"}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.headers[0] + " / " + c.headers[1]);
    for (const std::string& name : InboundNames()) platform::files::DeleteFile(Inbound() + "/" + name);
    capture->Clear();
    Lines part = c.headers;
    part.push_back("");
    Append(part, Base64Lines(bytes));
    const Lines mail = HandMail({part});
    const Lines copy = Run(mail);
    if (c.name.empty()) {
      EXPECT_TRUE(InboundNames().empty());
      EXPECT_EQ(copy, mail);
    } else {
      EXPECT_EQ(InboundNames(), std::vector<std::string>{c.name});
      EXPECT_EQ(Decoded(c.name), bytes);
      EXPECT_EQ(copy.size(), mail.size() - 1);
    }
  }
}

TEST_F(DecoderTest, MailEndingInsideAnAttachmentLeavesNoFile) {
  struct TCase {
    std::string what;
    std::size_t keep;      // lines of the mail delivered before it ends
    std::size_t uncopied;  // the empty line that opened the data
  };
  // 2,000 data lines: more than one block of the file has been written
  // when the mail ends late in it.
  const Lines mail = HandMail({Base64Part("CUT.ZIP", RandomBytes(57 * 2000, 41))});
  const std::size_t encoding = std::find(mail.begin(), mail.end(), "Content-transfer-encoding: BASE64") - mail.begin();
  const TCase cases[] = {
      {"inside the part headers", encoding + 1, 0},
      {"on the empty line", encoding + 2, 1},
      {"after some blocks", encoding + 2 + 1500, 1},
      {"just before the closing boundary", mail.size() - 3, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    capture->Clear();
    const Lines cut(mail.begin(), mail.begin() + static_cast<std::ptrdiff_t>(c.keep));
    const Lines copy = Run(cut);
    EXPECT_TRUE(InboundNames().empty());
    EXPECT_EQ(copy.size(), cut.size() - c.uncopied);
    EXPECT_EQ(capture->GetLines(), c.uncopied ? Lines{"-- Decoding CUT.ZIP"} : Lines{});
    EXPECT_EQ(Field(&TRelaydesk::GetCPS), "");
  }
}

// ---- Names -----------------------------------------------------------------

TEST_F(DecoderTest, NamesStayInsideTheInboundFolder) {
  const std::string bytes = RandomBytes(120, 51);
  struct TCase {
    std::string given;
    std::string written;  // empty: not decoded, only copied
  };
  const TCase cases[] = {
      {"../../outside.bin", "outside.bin"},
      {"/tmp/abs.bin", "abs.bin"},
      {"..\\..\\back.bin", "back.bin"},
      {"C:drive.bin", "drive.bin"},
      {"sub/dir/", ""},
      {"..", ""},
      {".", ""},
      {"a/..", ""},
      {std::string("bell\x07.bin"), ""},
      {std::string("del\x7f.bin"), ""},
      {std::string("nul\0.bin", 8), ""},
      // Cut to 128 characters with its opening quote, so 127 remain.
      {std::string(150, 'n'), std::string(127, 'n')},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.given);
    for (const std::string& name : InboundNames()) platform::files::DeleteFile(Inbound() + "/" + name);
    capture->Clear();
    const Lines mail = HandMail({Base64Part("\"" + c.given + "\"", bytes)});
    const Lines copy = Run(mail);
    EXPECT_EQ(fixtures::ListNames(dir.Path()), (std::vector<std::string>{"IN"}));
    if (c.written.empty()) {
      EXPECT_TRUE(InboundNames().empty());
      EXPECT_EQ(copy, mail);
      EXPECT_TRUE(capture->GetLines().empty());
    } else {
      EXPECT_EQ(InboundNames(), std::vector<std::string>{c.written});
      EXPECT_EQ(Decoded(c.written), bytes);
      // An activity line holds at most 132 characters.
      EXPECT_EQ(capture->GetLines(), (Lines{("-- Decoding " + c.written).substr(0, 132), "-- File decoded"}));
    }
  }
}

TEST_F(DecoderTest, TheSameName37Times) {
  std::vector<std::vector<TPart>> mails;
  for (uint32_t i = 0; i < 37; ++i) mails.push_back({{"FILE.ZIP", RandomBytes(100 + i, 100 + i)}});
  const std::vector<Lines> lines = PythonMails("new", mails);
  // FILE.ZIP, then its last character replaced by 1..9 and A..Z; P, the
  // name itself again, is not tried twice.
  const std::string suffixes = "P123456789ABCDEFGHIJKLMNOQRSTUVWXYZ";
  for (std::size_t i = 0; i < 37; ++i) {
    SCOPED_TRACE(i);
    capture->Clear();
    const Lines copy = Run(lines[i]);
    if (i == 0) {
      EXPECT_EQ(capture->GetLines(), (Lines{"-- Decoding FILE.ZIP", "-- File decoded"}));
    } else if (i < suffixes.size()) {
      const std::string name = std::string("FILE.ZI") + suffixes[i];
      EXPECT_EQ(capture->GetLines(),
                (Lines{"-- Decoding FILE.ZIP", "-- File already existed, renaming to " + name, "-- File decoded"}));
      EXPECT_EQ(Field(&TRelaydesk::GetFilename), name);
    } else {
      EXPECT_EQ(capture->GetLines(),
                (Lines{"-- Decoding FILE.ZIP", "-- No free name left for FILE.ZIP, message left on the server"}));
      EXPECT_EQ(copy, lines[i]);
    }
  }
  // Each name holds the file of the mail that first took it.
  ASSERT_EQ(InboundNames().size(), suffixes.size());
  for (std::size_t i = 0; i < suffixes.size(); ++i)
    EXPECT_EQ(Decoded(std::string("FILE.ZI") + suffixes[i]), mails[i][0].bytes) << i;
}

TEST_F(DecoderTest, NameTakenCaseBlindOrByAFolderIsNotReused) {
  fixtures::WriteBytes(Inbound() + "/file.zip", "old");
  fixtures::MakeDirs(Inbound() + "/FILE.ZI1");
  const std::string bytes = RandomBytes(99, 61);
  Run(HandMail({Base64Part("FILE.ZIP", bytes)}));
  EXPECT_EQ(capture->GetLines(),
            (Lines{"-- Decoding FILE.ZIP", "-- File already existed, renaming to FILE.ZI2", "-- File decoded"}));
  EXPECT_EQ(Decoded("FILE.ZI2"), bytes);
  EXPECT_EQ(Decoded("file.zip"), "old");

  // A hidden name is a name like any other.
  capture->Clear();
  fixtures::WriteBytes(Inbound() + "/.hidden", "old");
  Run(HandMail({Base64Part(".hidden", bytes)}));
  EXPECT_EQ(capture->GetLines(),
            (Lines{"-- Decoding .hidden", "-- File already existed, renaming to .hidde1", "-- File decoded"}));
  EXPECT_EQ(Decoded(".hidde1"), bytes);
  EXPECT_EQ(Decoded(".hidden"), "old");
}

TEST_F(DecoderTest, ALinkInTheInboundFolderIsNeverFollowed) {
  // A dangling link passes the test for an existing file; the work file is
  // given its name only where nothing is, so nothing is written where the
  // link points and the link stays: the attachment takes the next name.
  fixtures::MakeDirs(dir / "elsewhere");
  ASSERT_EQ(::symlink((dir / "elsewhere/target").c_str(), (Inbound() + "/FILE.ZIP").c_str()), 0);
  const std::string bytes = RandomBytes(99, 71);
  Run(HandMail({Base64Part("FILE.ZIP", bytes)}));
  EXPECT_TRUE(fixtures::ListNames(dir / "elsewhere").empty());
  EXPECT_EQ(capture->GetLines(),
            (Lines{"-- Decoding FILE.ZIP", "-- File decoded", "-- File already existed, renaming to FILE.ZI1"}));
  EXPECT_EQ(InboundNames(), (Lines{"FILE.ZI1", "FILE.ZIP"}));
  EXPECT_EQ(Decoded("FILE.ZI1"), bytes);
  struct stat st;
  EXPECT_TRUE(::lstat((Inbound() + "/FILE.ZIP").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
}

// The name a mail gives is never one of the work files', which the next
// get would remove as stale.
TEST_F(DecoderTest, AWorkFileNameFromTheMailIsNotDecoded) {
  const Lines mail = HandMail({Base64Part(".nfget-1-X.ZIP", RandomBytes(99, 72))});
  EXPECT_EQ(Run(mail), mail);
  EXPECT_TRUE(InboundNames().empty());
}

// ---- Failures and timing ---------------------------------------------------

TEST_F(DecoderTest, FailedWriteDeletesThePartialFile) {
  // A small file fails when it is closed; a large one in the middle.
  for (const std::size_t size : {std::size_t{500}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    capture->Clear();
    // The attachment's work file.
    platform::files::SetFault(Inbound() + "/.NFGET-1-BROKEN.ZIP", platform::files::TFault::WriteFails);
    const std::string after = RandomBytes(50, 82);
    const Lines mail = HandMail({Base64Part("BROKEN.ZIP", RandomBytes(size, 81)),
                                 {"Content-type: text/plain", "", "after"}, Base64Part("NEXT.ZIP", after)});
    const Lines copy = Run(mail);
    platform::files::ClearFaults();
    EXPECT_EQ(InboundNames(), std::vector<std::string>{"NEXT.ZIP"});
    EXPECT_EQ(Decoded("NEXT.ZIP"), after);
    EXPECT_EQ(copy.size(), mail.size() - 2);
    EXPECT_EQ(capture->GetLines(), (Lines{"-- Decoding BROKEN.ZIP", "-- Could not write to Inbound directory, not decoded: BROKEN.ZIP",
                                         "-- Decoding NEXT.ZIP", "-- File decoded"}));
    platform::files::DeleteFile(Inbound() + "/NEXT.ZIP");
  }
}

TEST_F(DecoderTest, SpeedIsLoggedOnlyAfterMoreThanTwoSeconds) {
  const std::string bytes = RandomBytes(57 * 3, 91);  // three data lines
  struct TCase {
    int64_t msPerLine;
    Lines log;
  };
  // The stopwatch starts at the empty line; three data lines and the
  // boundary line follow.
  const TCase cases[] = {
      {500, {"-- Decoding S.BIN", "-- File decoded"}},
      {750, {"-- Decoding S.BIN", "-- File decoded", "-- Speed was 57 characters per second (CPS)"}},
      {1000, {"-- Decoding S.BIN", "-- File decoded", "-- Speed was 42 characters per second (CPS)"}},
  };
  Lines part = {"Content-type: application/octet-stream; name=S.BIN", "Content-transfer-encoding: BASE64", ""};
  Append(part, Base64Lines(bytes));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.msPerLine);
    platform::files::DeleteFile(Inbound() + "/S.BIN");
    capture->Clear();
    platform::clock::UseTestClock({2026, 12, 24, 12, 0, 0, 0});
    TLineSource source(HandMail({part}), c.msPerLine);
    Run(source);
    EXPECT_EQ(capture->GetLines(), c.log);
    EXPECT_EQ(Decoded("S.BIN"), bytes);
  }
}

TEST_F(DecoderTest, FieldsShowTheProgressWhileDecoding) {
  // 57 bytes a second, so every speed shown is 57.
  const std::string bytes = RandomBytes(57 * 200, 92);
  platform::clock::UseTestClock({2026, 12, 24, 12, 0, 0, 0});
  TLineSource source(HandMail({Base64Part("P.BIN", bytes)}), 1000);
  std::string name, progress, speed;
  source.BeforeLine = [&](const std::string& line) {
    if (line.find("--Message-Boundary-4711") != 0 || name.size()) return;
    if (Field(&TRelaydesk::GetFilename).empty()) return;  // the text part's boundary
    name = Field(&TRelaydesk::GetFilename);
    progress = Field(&TRelaydesk::GetByteProgress);
    speed = Field(&TRelaydesk::GetCPS);
  };
  Run(source);
  EXPECT_EQ(name, "P.BIN");
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(std::stoll(progress), 0);
  EXPECT_LE(std::stoll(progress), static_cast<long long>(bytes.size()));
  EXPECT_EQ(speed, "57");
  EXPECT_EQ(Field(&TRelaydesk::GetByteProgress), std::to_string(bytes.size()));
  EXPECT_EQ(Field(&TRelaydesk::GetCPS), "");
  // 200 data lines, the empty line after them and the boundary line.
  EXPECT_EQ(capture->GetLines(),
            (Lines{"-- Decoding P.BIN", "-- File decoded", "-- Speed was 56 characters per second (CPS)"}));
  EXPECT_EQ(Decoded("P.BIN"), bytes);
}

// ---- The Base64 line decoder -------------------------------------------------

// Bit by bit as the rule says: six bits a character (six one-bits outside
// the alphabet), bytes filled most significant bit first, the last one
// with zero bits, then a byte off for each trailing "=".
std::string ReferenceDecode(std::string_view line) {
  static constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<int> bits;
  for (const char c : line) {
    const std::size_t v = Alphabet.find(c);
    for (int b = 5; b >= 0; --b) bits.push_back(v == std::string_view::npos ? 1 : static_cast<int>((v >> b) & 1));
  }
  while (bits.size() % 8) bits.push_back(0);
  std::string bytes;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    int byte = 0;
    for (int b = 0; b < 8; ++b) byte = byte << 1 | bits[i + b];
    bytes += static_cast<char>(byte);
  }
  for (std::size_t k = line.size(); k > 0 && line[k - 1] == '=' && !bytes.empty(); --k) bytes.pop_back();
  return bytes;
}

TEST(Base64LineTest, Cases) {
  struct TCase {
    std::string line;
    std::string bytes;
  };
  const TCase cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      // One "=" more, one byte less.
      {"QQ=", std::string("A\x0F", 2)},
      {"////", "\xFF\xFF\xFF"},
      {"*** ", "\xFF\xFF\xFF"},
      {"A", std::string(1, '\0')},
      {"AB", std::string("\x00\x10", 2)},
      {"====", ""},
      {"=====", ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(DecodeBase64Line(c.line), c.bytes) << c.line;
    EXPECT_EQ(ReferenceDecode(c.line), c.bytes) << c.line;
  }
  EXPECT_EQ(Base64Value('A'), 0);
  EXPECT_EQ(Base64Value('/'), 63);
  EXPECT_EQ(Base64Value('='), 255);
  EXPECT_EQ(Base64Value('\0'), 255);
  EXPECT_EQ(Base64Value('\xC3'), 255);
}

TEST(Base64LineTest, AnyLineAsTheRuleSays) {
  // Lengths past 105 characters too, and characters from the whole byte
  // range, trailing "=" included.
  std::mt19937 random(7);
  const std::string pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/===- \t\x80\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string line(random() % 300, '\0');
    for (char& c : line) c = random() % 8 == 0 ? static_cast<char>(random() & 0xFF) : pool[random() % pool.size()];
    ASSERT_EQ(DecodeBase64Line(line), ReferenceDecode(line)) << line;
    // Into a buffer of exactly the room promised: the sanitizer sees any
    // store past it.
    std::vector<char> exact(DecodedLength(line.size()));
    const std::size_t count = DecodeBase64LineTo(line, exact.data());
    ASSERT_EQ(std::string(exact.data(), count), ReferenceDecode(line)) << line;
  }
}

}  // namespace
