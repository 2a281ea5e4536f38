// The POP3 dialogue of the receive task: the log-in step (Pop3LogIn.h),
// the mailbox's size, then per mail its header (TOP), the selection, the
// saved copy and the attachments (RETR), and DELE once the whole text is
// safe on disk.
#include "netferry/retrieval/GetMail.h"

#include <algorithm>
#include <set>
#include <string>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/retrieval/AttachmentDecoder.h"
#include "netferry/retrieval/AttachmentFile.h"
#include "netferry/retrieval/FetchedRecord.h"
#include "netferry/retrieval/MessageReader.h"
#include "netferry/retrieval/Pop3LogIn.h"
#include "netferry/retrieval/Pop3Reply.h"
#include "netferry/retrieval/SavedMessages.h"
#include "netferry/retrieval/Selection.h"
#include "platform/files/Files.h"
#include "platform/threads/Clock.h"

namespace {

// A header that never ends must not hold an unattended run: its lines are
// read for at most NETTIMEOUT seconds in all and at most this many.
constexpr int MaxHeaderLines = 1000;
// Nor may a text that never ends fill the disk: a mail may take twice the
// size LIST gave for it (the byte-stuffing adds at most a third) and this
// much more before it is given up.
constexpr int64_t TextSlack = 64 * 1024;
// Without a usable size (LIST refused, or no, zero or a negative size) a
// mail may run to this many bytes before it is given up; each wait for its
// bytes is bounded by NETTIMEOUT as every other wait, the whole text not.
constexpr int64_t UnsizedTextLimit = 64 * 1024 * 1024;

void Log(std::string_view line) { WriteActivity(TSide::Receive, line); }

// "+OK count bytes ...": both stay 0 when no blank follows the count.
void ParseStat(const std::string& reply, int32_t& count, int32_t& bytes, TGetProgress& fields) {
  const std::string rest = reply.size() > 4 ? reply.substr(4) : std::string();
  const std::size_t blank = rest.find(' ');
  if (blank == std::string::npos) return;
  count = ParseNumber(rest.substr(0, blank));
  const std::string after = rest.substr(blank + 1);
  bytes = ParseNumber(after.substr(0, after.find(' ')));
  fields.ShowTotalMessages(std::to_string(count));
  fields.ShowTotalBytes(std::to_string(bytes));
}

// The answer to "TOP n 1" up to its end line, the first lines kept. Bounded
// in lines and in time; the status line before it is neither logged nor
// examined.
void ReadHeader(TMailSession& s, int32_t number, THeaderLines& header) {
  std::string line;
  ReadPop3Reply(s, line, false);
  const int64_t start = platform::clock::SteadyMs();
  for (int count = 0; !s.Aborted();) {
    ReadPop3Reply(s, line, false);
    if (s.Aborted()) return;
    if (line == ".") return;
    // Closed: the header can never be complete, and nothing after it can work.
    if (s.Closed()) {
      s.Abort("connection closed");
      return;
    }
    // Whole seconds, as every wait counts them.
    const int64_t elapsed = (platform::clock::SteadyMs() - start) / 1000;
    if (++count > MaxHeaderLines || elapsed > int64_t(Configuration.NetTimeout)) {
      Log("-- Header of message " + std::to_string(number) + " too long, aborting");
      s.Abort("header too long");
      return;
    }
    // Multi-line answers are byte-stuffed like the text.
    header.Add(line.starts_with('.') ? std::string_view(line).substr(1) : std::string_view(line));
  }
}

// The size in a LIST answer "+OK n size"; 0 when it gives none that can
// be used. Counted in 64 bits: a mail may be larger than 2 GiB.
int64_t ListedSize(const std::string& reply) {
  if (reply.compare(0, 4, "+OK ") != 0) return 0;
  const std::string rest = reply.substr(4);
  const std::size_t blank = rest.find(' ');
  if (blank == std::string::npos) return 0;
  int64_t size = 0;
  // Past 2^40 a size is no size of a mail, and the sum stays defined.
  constexpr int64_t Largest = int64_t{1} << 40;
  for (std::size_t i = blank + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    size = size * 10 + (rest[i] - '0');
    if (size > Largest) return 0;
  }
  return size;
}

// The text of a fetched mail into its saved copy and its attachments (left
// under their work names in decoded); the lines logged meanwhile reach the
// memo but not RECEIVE.LOG. True when the text came to its end line;
// written tells whether every attachment was.
bool ReadMessageText(TMessageReader& reader, TSavedMessage& copy, int64_t listedSize, bool& written,
                     TDecodedAttachments& decoded, TGetProgress& fields) {
  TLogMute mute(TSide::Receive);
  if (listedSize > 0) reader.Reset(2 * listedSize + TextSlack);
  else reader.Reset(UnsizedTextLimit);
  written = RunMessageText(reader, copy, fields, decoded);
  return reader.Ended();
}

class TRetrieval {
 public:
  TRetrieval(TMailSession& session, TGetProgress& fields) : s_(session), fields_(fields), reader_(session) {}

  void Run() {
    if (!LogIn()) return;
    Log("-- Messages waiting: " + std::to_string(count_) + " (" + std::to_string(bytes_) + "b)");
    // What a killed get left half decoded is no attachment.
    for (const std::string& name : RemoveStaleWorkFiles()) Log("-- Removed unfinished attachment " + name);
    const std::string folder = Configuration.SaveEmailDir;
    highest_ = ReadHighestNumber(folder);
    // An empty mailbox lists no mail: the record can forget every one.
    if (count_ > 0) ReadUidls();
    else haveUidls_ = true;
    if (haveUidls_) record_.Load(folder);
    for (int32_t number = 1; number <= count_ && !s_.Aborted(); ++number) Message(number);
    // Also after an abort in the loop: the numbers given out stay given.
    WriteHighestNumber(folder, highest_);
    const bool quitReached = !s_.Aborted();
    SendCommand(s_, "QUIT");
    ReadReply(s_);
    // The DELEs took effect: the server lists no mail that was deleted.
    if (quitReached && !s_.Aborted() && haveUidls_) record_.Prune(listed_);
    if (mailArrived_ && !Configuration.EmailArrived.empty()) {
      platform::files::TFile flag;
      if (flag.Open(Configuration.EmailArrived, platform::files::TFile::fmCreate)) flag.Close();
    }
  }

 private:
  // The log-in step, then STAT; false when the log-in step or STAT failed.
  bool LogIn() {
    if (!Pop3LogIn(s_)) return false;
    std::string line;
    SendCommand(s_, "STAT");
    ReadPop3Reply(s_, line);
    if (line.compare(0, 3, "+OK") != 0) {
      Log("-- Could not connect (" + line + ")");
      s_.Abort("log-in refused");
      return false;
    }
    ParseStat(line, count_, bytes_, fields_);
    if (count_ == 0) Log("<- No messages waiting");
    return true;
  }

  // "UIDL": the unique id of each mail, when the server gives them (-ERR:
  // none, and every mail is taken as new). The list is bounded in lines,
  // each wait for one by NETTIMEOUT.
  void ReadUidls() {
    const std::string reply = Command("UIDL");
    if (s_.Aborted() || reply.compare(0, 3, "+OK") != 0) return;
    uidls_.assign(static_cast<std::size_t>(count_) + 1, std::string());
    std::set<std::string> twice;
    std::string line;
    for (int64_t lines = 0;;) {
      ReadPop3Reply(s_, line, false);
      if (s_.Aborted()) return;
      if (line == ".") break;
      if (s_.Closed() || ++lines > int64_t(count_) + MaxHeaderLines) {
        Log("-- UIDL list too long, aborting");
        s_.Abort("UIDL list too long");
        return;
      }
      // "n uidl"; a line of any other form names no mail.
      const std::size_t blank = line.find(' ');
      if (blank == std::string::npos || blank == 0 || blank > 9) continue;
      const std::string digits = line.substr(0, blank);
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const int64_t number = std::stoll(digits);
      const std::string uidl = line.substr(blank + 1);
      if (number < 1 || number > count_ || !TFetchedRecord::Valid(uidl)) continue;
      if (!listed_.insert(uidl).second) twice.insert(uidl);
      uidls_[static_cast<std::size_t>(number)] = uidl;
    }
    // A UIDL given to two mails tells neither apart: both are taken as new.
    for (std::string& uidl : uidls_)
      if (twice.count(uidl)) uidl.clear();
    haveUidls_ = true;
  }

  std::string UidlOf(int32_t number) const {
    return number >= 0 && static_cast<std::size_t>(number) < uidls_.size() ? uidls_[static_cast<std::size_t>(number)]
                                                                          : std::string();
  }

  void Dele(const std::string& n) {
    std::string line;
    SendCommand(s_, "DELE " + n);
    ReadPop3Reply(s_, line, false);
    mailArrived_ = true;
  }

  // The command and its one-line reply, which is logged.
  std::string Command(const std::string& text) {
    std::string line;
    SendCommand(s_, text);
    ReadPop3Reply(s_, line);
    return line;
  }

  void Message(int32_t number) {
    const std::string n = std::to_string(number);
    fields_.ShowCurrentMsg(n);
    fields_.ShowFilename("");
    fields_.ShowByteProgress("");
    // Fetched whole by an earlier get whose DELE did not take effect.
    const std::string uidl = UidlOf(number);
    if (!uidl.empty() && record_.Contains(uidl)) {
      Log("-- Message " + n + " fetched before, deleting");
      Dele(n);
      return;
    }
    Command("LIST " + n);
    THeaderLines header;
    SendCommand(s_, "TOP " + n + " 1");
    ReadHeader(s_, number, header);
    if (s_.Aborted()) return;
    if (!SelectMessage(header)) {
      Log("-- Skipping message " + n);
      return;
    }
    TSavedMessage copy;
    if (!copy.Create(Configuration.SaveEmailDir, highest_)) {
      Log("-- Could not write to SaveEmail directory");
      s_.MarkIncomplete();
      return;
    }
    Log("-- Message " + n + " matched filter");
    const int64_t size = ListedSize(Command("LIST " + n));
    Command("RETR " + n);
    if (s_.Aborted()) return;
    bool written = true;
    // Until the mail is safe its attachments wait under their work names;
    // whatever ends it before that deletes them with this.
    TDecodedAttachments decoded;
    const bool ended = ReadMessageText(reader_, copy, size, written, decoded, fields_);
    if (reader_.TooLong()) Log("-- Message " + n + " longer than its size, aborting");
    const bool saved = copy.Close();
    if (!saved) {
      // Deleting now would lose what the copy could not hold; the mail
      // comes again whole, so neither the part copy nor its attachments stay.
      copy.Remove();
      Log("-- Could not write to SaveEmail directory");
      s_.MarkIncomplete();
      return;
    }
    // An attachment that is not safe in the inbound folder is fetched
    // again next time rather than lost with the mail.
    if (!written) s_.MarkIncomplete();
    if (!ended || !written || s_.Aborted()) return;
    // The mail is whole on disk: its attachments get their names, then the
    // record knows it, then the server may delete it.
    if (!decoded.Place()) {
      s_.MarkIncomplete();
      return;
    }
    if (!uidl.empty() && !record_.Add(uidl)) {
      Log("-- Could not record message " + n + " as fetched");
      s_.MarkIncomplete();
    }
    Dele(n);
  }

  TMailSession& s_;
  TGetProgress& fields_;
  TMessageReader reader_;
  int32_t count_ = 0;
  int32_t bytes_ = 0;
  int32_t highest_ = 0;
  bool mailArrived_ = false;
  // The server's UIDLs by message number (empty: none), all it listed, and
  // the record of those fetched, kept only when UIDL was answered.
  bool haveUidls_ = false;
  std::vector<std::string> uidls_;
  std::set<std::string> listed_;
  TFetchedRecord record_;
};

}  // namespace

void GetMail(TMailSession& Session, TGetProgress& Progress) { TRetrieval(Session, Progress).Run(); }
