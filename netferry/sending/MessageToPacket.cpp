// A stored message turned into a one-message type 2+ packet in the program
// folder, which then travels as an ordinary attachment.
#include <algorithm>
#include <array>

#include "netferry/core/Helpers.h"
#include "netferry/outbound/FidoFormats.h"
#include "netferry/sending/ByteSource.h"
#include "netferry/sending/MailLayout.h"
#include "netferry/sending/PacketWriter.h"
#include "netferry/sending/TextConversion.h"
#include "netferry/ui/ZuriDed.h"

namespace files = platform::files;

namespace {

constexpr const char* TearLine = "--- Netferry 2.00 (https://netferry.org)";
// Draws of a packet name until one is free: a packet left from a mail that
// was not accepted must not be overwritten.
constexpr int NameDraws = 16;
constexpr std::size_t WriteSize = 64 * 1024;

// The value of the first occurrence of one kludge in a stream of text: the
// Length characters after its name and one more character.
class TKludgeValue {
 public:
  TKludgeValue(std::string_view Name, std::size_t Length) : name_(Name), length_(Length) {}
  void Put(char c) {
    switch (state_) {
      case State::Matching:
        if (c == name_[matched_]) {
          if (++matched_ == name_.size()) state_ = State::Skipping;
        } else {
          // The name's first character (SOH) occurs nowhere else in it.
          matched_ = c == name_[0] ? 1 : 0;
        }
        break;
      case State::Skipping:
        state_ = length_ > 0 ? State::Taking : State::Done;
        break;
      case State::Taking:
        value_ += c;
        if (value_.size() == length_) state_ = State::Done;
        break;
      case State::Done:
        break;
    }
  }
  const std::string& Value() const { return value_; }

 private:
  enum class State { Matching, Skipping, Taking, Done };
  std::string_view name_;
  std::size_t length_;
  State state_ = State::Matching;
  std::size_t matched_ = 0;
  std::string value_;
};

// A number read from the start of a kludge value cut at the first Stop.
uint16_t KludgeNumber(const std::string& value, char stop) {
  const std::string text = value.substr(0, value.find(stop));
  return text.empty() ? 0 : static_cast<uint16_t>(ParseNumber(text));
}

// Zones and points of the message: the nets and nodes are in its header,
// the rest only in kludge lines of its text.
TPacketAddresses ReadAddresses(const TStoredMessageHeader& header, files::TFile& file, int64_t textSize) {
  std::array<TKludgeValue, 4> kludges{TKludgeValue("\x01" "FMPT", 5), TKludgeValue("\x01" "TOPT", 5),
                                      TKludgeValue("\x01" "MSGID:", 80), TKludgeValue("\x01" "INTL", 80)};
  // The text ends at its NUL, as the netmail scan that chose the redirect
  // reads it, so the packet goes to the address the scan found.
  TByteSource text(file, textSize);
  char c;
  while (text.Next(c) && c != '\0')
    for (TKludgeValue& k : kludges) k.Put(c);

  TPacketAddresses a;
  a.OrigNet = header.OrigNet;
  a.OrigNode = header.OrigNode;
  a.DestNet = header.DestNet;
  a.DestNode = header.DestNode;
  a.OrigPoint = KludgeNumber(kludges[0].Value(), '\r');
  a.DestPoint = KludgeNumber(kludges[1].Value(), '\r');
  a.OrigZone = KludgeNumber(kludges[2].Value(), ':');
  // INTL names the destination first.
  a.DestZone = KludgeNumber(kludges[3].Value(), ':');
  if (a.DestZone == 0) a.DestZone = a.OrigZone;
  return a;
}

std::string NewPacketPath() {
  const std::string folder = files::ExtractFilePath(files::ProgramFile());
  std::string path;
  for (int i = 0; i < NameDraws; ++i) {
    path = folder + RandomPacketName();
    if (!files::FileExists(path)) break;
  }
  return path;
}

std::string NameField(const std::string& text) { return text + '\0'; }

// The packed message's text: the stored text up to its NUL, a CR when it
// does not end with one (else the tear line would join its last line), the
// tear line, a CR, the text's NUL and the packet's closing word.
bool WriteMessageText(files::TFile& packet, files::TFile& message, int64_t textSize) {
  bool ok = true;
  std::string out;
  TByteSource text(message, textSize);
  char c = 0;
  char last = '\r';
  while (ok && text.Next(c) && c != '\0') {
    out += c;
    last = c;
    if (out.size() == WriteSize) {
      ok = packet.Write(out.data(), out.size());
      out.clear();
    }
  }
  if (last != '\r') out += '\r';
  out += TearLine;
  out += '\r';
  out.append(3, '\0');
  return ok && packet.Write(out.data(), out.size());
}

}  // namespace

void ConvertMessageToPacket(TSendEntry& Entry, int64_t& FileSize) {
  Entry.Source = Entry.Path;
  // In the program folder, which is also the current folder. Not cut to a
  // fixed width: a cut path would name another file.
  Entry.Path = Entry.File = NewPacketPath();

  files::TFile message;
  if (!OpenContent(message, Entry.Source)) return;
  std::string stored;
  TStoredMessageHeader header;
  if (!ReadExactly(message, stored, StoredMessageHeaderSize) || !ReadStoredMessageHeader(stored, header)) {
    CloseOrFail(message);
    return;
  }
  const int64_t textSize = std::min(FileSize, message.Size()) - static_cast<int64_t>(StoredMessageHeaderSize);
  const TPacketAddresses addresses = ReadAddresses(header, message, textSize);

  files::TFile packet;
  if (!message.Seek(static_cast<int64_t>(StoredMessageHeaderSize)) ||
      !packet.Open(Entry.Path, files::TFile::fmCreateNew)) {
    CloseOrFail(message);
    return;
  }
  const std::string head = PacketHeaderBytes(addresses) + PackedMessageHeaderBytes(stored) +
                           NameField(header.ToUserName) + NameField(header.FromUserName) +
                           NameField(header.Subject);
  const bool written = packet.Write(head.data(), head.size()) && WriteMessageText(packet, message, textSize);
  CloseOrFail(message);
  const int64_t size = packet.Size();
  CloseOrFail(packet);
  // A packet that could not be written whole would travel broken and be
  // booked as sent: without it the mail reports the message as not opened
  // and it goes again next time.
  if (!written) {
    files::DeleteFile(Entry.Path);
    return;
  }
  SendList.UniqueBytes = SendList.UniqueBytes - FileSize + size;
  FileSize = size;
  ShowDeskField(&TRelaydesk::TotalFileSize, std::to_string(SendList.UniqueBytes));
}
