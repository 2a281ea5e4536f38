// The mail, line by line: header, text-part opening, attachment part and
// end. Every line goes to the connection as soon as it is built.
#include "netferry/sending/MailLayout.h"

#include <algorithm>
#include <memory>
#include <random>

#include "netferry/config/Redirects.h"
#include "netferry/core/Base64.h"
#include "netferry/core/Helpers.h"
#include "platform/runtime/RunError.h"

namespace files = platform::files;

namespace {

constexpr std::size_t HeaderLineLength = 255;
constexpr int BlockSize = 57;
// Blocks read from the file in one go: one read per Base64 line would cost
// a system call for every 57 bytes of a large file.
constexpr int BlocksPerRead = 1150;
// A Base64 line of a whole block and its CR LF.
constexpr std::size_t EncodedLineSize = 76 + 2;

const std::string ControlChars = [] {
  std::string set;
  for (int c = 0; c < 32; ++c) set += static_cast<char>(c);
  return set;
}();

// A generator seeded afresh for every draw, so no two mails share a
// sequence even within one clock tick.
std::mt19937 FreshGenerator() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937(seed);
}

std::string Delimiter(uint16_t boundary) { return "--Message-Boundary-" + std::to_string(boundary); }

// Reads until count bytes are there or the file ends; a failed read inside
// the open file is a run-time error.
std::size_t ReadBlocks(files::TFile& file, uint8_t* buffer, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const int64_t n = file.Read(buffer + got, count - got);
    if (n < 0) platform::RunError(platform::reFileRead);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

uint16_t DrawMessageBoundary() {
  std::mt19937 generator = FreshGenerator();
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 64999)(generator));
}

std::string RandomPacketName() {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::mt19937 generator = FreshGenerator();
  std::uniform_int_distribution<int> digit(0, 15);
  std::string name;
  for (int i = 0; i < 8; ++i) name += Hex[digit(generator)];
  return name + ".PKT";
}

std::string RemoveControlChars(std::string_view Text) { return RemoveChars(Text, ControlChars); }

std::string ReplaceMacro(std::string_view Text, std::string_view Macro, std::string_view Value) {
  const std::size_t at = UpperCase(Text).find(Macro);
  if (at == std::string::npos) return Cut(Text, HeaderLineLength);
  std::string result(Text.substr(0, at));
  result += Value;
  result += Text.substr(at + Macro.size());
  return Cut(result, HeaderLineLength);
}

void SendMailHeader(TMailSession& Session, const TRedirect& Redirect, uint16_t Boundary) {
  SendContent(Session, std::string("X-Mailer: Netferry Mailer ") + VersionText + " (32)");
  SendContent(Session, "Mime-Version: 1.0");
  SendContent(Session, "Content-type: Multipart/Mixed; boundary=Message-Boundary-" + std::to_string(Boundary));
  std::string to = Cut("To: " + Redirect.Name, 83);
  to = Cut(to + " <", 85);
  to = Cut(to + Redirect.Email, 213);
  SendContent(Session, Cut(to + ">", 214));
  std::string from = Cut("From: " + Configuration.FromName, 85);
  from = Cut(from + " <", 87);
  from = Cut(from + Configuration.FromEmail, 215);
  SendContent(Session, Cut(from + ">", 216));
}

void SendTextPartOpening(TMailSession& Session, std::string_view Subject, uint16_t Boundary) {
  SendContent(Session, Cut("Subject: " + std::string(Subject), HeaderLineLength));
  SendContent(Session, "");
  SendContent(Session, "");
  SendContent(Session, Delimiter(Boundary));
  SendContent(Session, "Content-type: text/plain; charset=US-ASCII");
  SendContent(Session, "Content-transfer-encoding: 7BIT");
  SendContent(Session, "Content-description: Mail message body");
  SendContent(Session, "");
}

std::string ExpandSubject(std::string_view Setting, std::string_view FileName, int64_t FileSize) {
  // A file name is outside input: a CR or LF in it must not split the header.
  const std::string subject = ReplaceMacro(Setting, "$FILENAME$", RemoveControlChars(FileName));
  return ReplaceMacro(subject, "$FILESIZE$", std::to_string(FileSize));
}

void SendMailEnd(TMailSession& Session, uint16_t Boundary) {
  SendContent(Session, Delimiter(Boundary) + "--");
  SendContent(Session, "");
  SendContent(Session, "");
  SendContent(Session, ".");
}

std::string TextLine(std::string_view Line) {
  std::string text = RemoveControlChars(Line);
  // A lone "." would end the data; any other leading "." is doubled so
  // that the server's removal of one gives the line back as it was.
  if (text == ".")
    text.clear();
  else if (!text.empty() && text[0] == '.')
    text.insert(0, 1, '.');
  return text;
}

void SendTextLine(TMailSession& Session, std::string_view Line) { SendContent(Session, TextLine(Line)); }

int64_t SendAttachment(TMailSession& Session, files::TFile& File, const TSendEntry& Entry, uint16_t Boundary,
                       const std::function<void(int64_t BytesSent)>& OnBlock) {
  SendContent(Session, Delimiter(Boundary));
  // A packet goes under a new name each time so that the receiving side
  // never overwrites one packet with another.
  const std::string name =
      Entry.Kind == skPacket ? RandomPacketName() : RemoveControlChars(files::ExtractFileName(Entry.Path));
  SendContent(Session, Cut("Content-type: application/octet-stream; name=" + name, HeaderLineLength));
  SendContent(Session, "Content-transfer-encoding: BASE64");
  SendContent(Session, "");

  const std::size_t chunk = static_cast<std::size_t>(BlockSize) * BlocksPerRead;
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk]);
  // The lines of one read, encoded and handed to the connection in one go:
  // per line a call into the socket layer cost more than the encoding.
  const std::unique_ptr<char[]> text(new char[BlocksPerRead * EncodedLineSize]);
  std::size_t filled = 0;
  std::size_t at = 0;
  bool ended = false;  // the last read came short or reached the size: the file is at its end
  bool last = false;   // the short line that ends the data is encoded
  // No more than the file held when it was opened: one that grows while it
  // goes (a log written to) cannot make the mail endless.
  int64_t left = std::max<int64_t>(File.Size(), 0);
  int64_t sent = 0;
  do {
    if (at == filled && !ended) {
      const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), left));
      filled = ReadBlocks(File, buffer.get(), want);
      left -= static_cast<int64_t>(filled);
      at = 0;
      ended = filled < chunk || left == 0;
    }
    char* out = text.get();
    // Only a short block ends the data, so a size that is a multiple of 57
    // (0 included) ends with the empty line of a read of nothing.
    do {
      const int count = static_cast<int>(std::min<std::size_t>(BlockSize, filled - at));
      out += EncodeBase64Line(buffer.get() + at, count, out);
      *out++ = '\r';
      *out++ = '\n';
      at += static_cast<std::size_t>(count);
      sent += count;
      if (OnBlock) OnBlock(sent);
      last = count < BlockSize;
    } while (!last && at < filled && !Session.Aborted());
    SendContentLines(Session, std::string_view(text.get(), static_cast<std::size_t>(out - text.get())));
  } while (!last && !Session.Aborted());
  return sent;
}
