// Stored messages and mail packets sent as readable text mails. Both walk
// their file as a stream of bytes, so a file of any size goes out whole
// while memory holds one piece of a line at a time.
#include "netferry/sending/TextConversion.h"

#include <algorithm>

#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/outbound/FidoFormats.h"
#include "netferry/sending/ByteSource.h"
#include "netferry/sending/HeaderTemplate.h"
#include "netferry/sending/MailLayout.h"

namespace files = platform::files;

namespace {

constexpr std::size_t SubjectLength = 80;
constexpr std::size_t PieceLength = 120;
constexpr char ETX = '\x03';

// The text line loop: pieces up to and including a CR, at most 120
// characters; a piece that begins a kludge line is dropped, any other is a
// line of FidoNet text.
class TPieceSender {
 public:
  explicit TPieceSender(TMailSession& Session) : session_(Session) {}
  void Put(char c) {
    piece_ += c;
    if (c == '\r' || piece_.size() == PieceLength) {
      if (piece_[0] != '\x01') SendTextLine(session_, piece_);
      piece_.clear();
    }
  }

 private:
  TMailSession& session_;
  std::string piece_;
};

// A packet's text as the message walk reads it: ETX (so that the first
// message is found like every other), the bytes after the packet header
// with every NUL made ETX, then CR CR. Each packed message then begins with
// ETX STX ETX: the end of what came before and the message type word 2.
// The walk takes out each message's 34-byte header and its three names and
// puts CR CR in their place, so every message text follows an empty line.
class TPacketWalk {
 public:
  TPacketWalk(files::TFile& File, int64_t Limit) : source_(File, Limit) {}
  // The next byte of the walked text; false at its end.
  bool Next(char& c);
  // Messages found so far, and the subject of the first one.
  uint32_t Messages() const { return messages_; }
  const std::string& FirstSubject() const { return firstSubject_; }

 private:
  bool Raw(char& c);
  bool Take(char& c);
  void TakeMessageHeader();

  TByteSource source_;
  bool started_ = false;
  int tail_ = 0;          // how many of the closing CR CR were given
  std::string ahead_;     // at most three bytes looked at, not yet given
  std::string pending_;   // what the walk puts in, given before anything else
  uint32_t messages_ = 0;
  std::string firstSubject_;
};

bool TPacketWalk::Raw(char& c) {
  if (!started_) {
    started_ = true;
    c = ETX;
    return true;
  }
  if (source_.Next(c)) {
    if (c == '\0') c = ETX;
    return true;
  }
  if (tail_ == 2) return false;
  ++tail_;
  c = '\r';
  return true;
}

bool TPacketWalk::Take(char& c) {
  if (!ahead_.empty()) {
    c = ahead_.front();
    ahead_.erase(0, 1);
    return true;
  }
  return Raw(c);
}

void TPacketWalk::TakeMessageHeader() {
  ++messages_;
  char c = 0;
  // The ETX STX ETX already taken were the first 3 of 35: the previous ETX
  // and the 34-byte header.
  for (int i = 3; i < 35 && Take(c); ++i) {
  }
  for (int field = 0; field < 2; ++field)  // to-name, from-name
    while (Take(c) && c != ETX) {
    }
  std::string subject;
  while (Take(c) && c != ETX)
    if (subject.size() < SubjectLength) subject += c;
  if (messages_ == 1) firstSubject_ = subject;
  pending_ = "\r\r";
}

bool TPacketWalk::Next(char& c) {
  for (;;) {
    if (!pending_.empty()) {
      c = pending_.front();
      pending_.erase(0, 1);
      return true;
    }
    char next;
    while (ahead_.size() < 3 && Raw(next)) ahead_ += next;
    if (ahead_.empty()) return false;
    if (ahead_ == "\x03\x02\x03") {
      ahead_.clear();
      TakeMessageHeader();
      continue;
    }
    c = ahead_.front();
    ahead_.erase(0, 1);
    return true;
  }
}

// The file of a text mail, opened and announced; FileSize becomes no more
// than the file held when it was opened.
bool OpenForText(files::TFile& file, const TSendEntry& entry, int64_t& fileSize) {
  if (!OpenContent(file, entry.File)) return false;
  fileSize = std::min(fileSize, file.Size());
  WriteActivity(TSide::Send, "-- Sending " + files::ExtractFileName(entry.Path) + " as text email");
  return true;
}

}  // namespace

bool SendMessageAsText(TMailSession& Session, const TSendEntry& Entry, int64_t FileSize,
                       const TTextMailHooks& Hooks) {
  files::TFile file;
  if (!OpenForText(file, Entry, FileSize)) return false;
  std::string bytes;
  TStoredMessageHeader header;
  if (!ReadExactly(file, bytes, StoredMessageHeaderSize) || !ReadStoredMessageHeader(bytes, header)) {
    CloseOrFail(file);
    return true;
  }
  SendTextPartOpening(Session, RemoveControlChars(Cut(header.Subject, SubjectLength)), Hooks.Boundary);
  if (Hooks.ReportProgress) Hooks.ReportProgress();

  // The message text, its NUL and whatever follows it, and one more CR so
  // that the last line ends.
  TByteSource text(file, FileSize - static_cast<int64_t>(StoredMessageHeaderSize));
  TPieceSender pieces(Session);
  char c;
  while (!Session.Aborted() && text.Next(c)) pieces.Put(c);
  pieces.Put('\r');

  SendHeaderTemplate(Session, Entry, FileSize);
  CloseOrFail(file);
  return true;
}

// A packet of any size is converted whole: the walk streams it, so neither
// memory nor a 16-bit count bounds it, and a packet over 65,535 bytes
// arrives with all of its messages.
bool SendPacketAsText(TMailSession& Session, const TSendEntry& Entry, int64_t FileSize,
                      const TTextMailHooks& Hooks) {
  files::TFile file;
  if (!OpenForText(file, Entry, FileSize)) return false;
  std::string header;
  if (!ReadExactly(file, header, PacketHeaderSize)) {
    CloseOrFail(file);
    return true;
  }
  if (Hooks.ReportProgress) Hooks.ReportProgress();

  // The subject line comes first although it is the first message's: a
  // first walk stops at that message, a second one sends the text.
  const int64_t limit = FileSize - static_cast<int64_t>(PacketHeaderSize);
  {
    TPacketWalk first(file, limit);
    char c;
    while (first.Messages() == 0 && first.Next(c)) {
    }
    if (first.Messages() > 0)
      SendTextPartOpening(Session, RemoveControlChars(first.FirstSubject()), Hooks.Boundary);
  }
  uint32_t messages = 0;
  if (file.Seek(static_cast<int64_t>(PacketHeaderSize))) {
    TPacketWalk walk(file, limit);
    TPieceSender pieces(Session);
    char c;
    while (!Session.Aborted() && walk.Next(c)) pieces.Put(c);
    messages = walk.Messages();
  }

  SendHeaderTemplate(Session, Entry, FileSize);
  if (Hooks.ClearCurrent) Hooks.ClearCurrent();
  WriteActivity(TSide::Send, "-- " + std::to_string(messages) + " message(s) in Pkt-file converted to text");
  CloseOrFail(file);
  return true;
}
