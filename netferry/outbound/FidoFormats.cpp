#include "netferry/outbound/FidoFormats.h"

#include "platform/runtime/Ascii.h"

namespace {

uint16_t Word(std::string_view bytes, std::size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                               static_cast<uint8_t>(bytes[offset + 1]) << 8);
}

uint8_t Byte(std::string_view bytes, std::size_t offset) {
  return static_cast<uint8_t>(bytes[offset]);
}

// A NUL-terminated text inside its field; a field without a NUL is taken
// whole and never runs on into the next field.
std::string FieldText(std::string_view bytes, std::size_t offset, std::size_t size) {
  std::string_view field = bytes.substr(offset, size);
  return std::string(field.substr(0, field.find('\0')));
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// The value of a kludge: what follows its name and one more character (the
// blank), at most max characters, up to the end of its line. A kludge whose
// line ends right after its name has no value.
std::string KludgeValue(std::string_view text, std::string_view name, std::size_t max) {
  const std::size_t at = text.find(name);
  if (at == std::string_view::npos) return {};
  const std::size_t after = at + name.size();
  if (after >= text.size() || IsLineEnd(text[after])) return {};
  std::string_view value = text.substr(after + 1, max);
  return std::string(value.substr(0, value.find_first_of("\r\n")));
}

}  // namespace

bool ReadStoredMessageHeader(std::string_view bytes, TStoredMessageHeader& h) {
  if (bytes.size() < StoredMessageHeaderSize) return false;
  h.FromUserName = FieldText(bytes, 0, 36);
  h.ToUserName = FieldText(bytes, 36, 36);
  h.Subject = FieldText(bytes, smSubjectOffset, smSubjectSize);
  h.DateTime = FieldText(bytes, 144, 20);
  h.TimesRead = Word(bytes, 164);
  h.DestNode = Word(bytes, 166);
  h.OrigNode = Word(bytes, 168);
  h.Cost = Word(bytes, 170);
  h.OrigNet = Word(bytes, 172);
  h.DestNet = Word(bytes, 174);
  h.ReplyTo = Word(bytes, 184);
  h.Attribute = Word(bytes, smAttributeOffset);
  h.NextReply = Word(bytes, 188);
  return true;
}

TMessageKludges ReadMessageKludges(std::string_view bytes) {
  TMessageKludges k;
  if (bytes.size() <= 5) return k;
  // The text ends at its NUL; what may follow it is no part of the message.
  const std::string_view text = bytes.substr(0, bytes.find('\0'));

  const std::string flags = platform::AsciiUpperCase(KludgeValue(text, "\x01" "FLAGS", 80));
  if (flags.find("TFS") != std::string::npos)
    k.Action = TFlagsAction::TruncateFile;
  else if (flags.find("KFS") != std::string::npos)
    k.Action = TFlagsAction::KillFile;

  k.Point = KludgeValue(text, "\x01" "TOPT", 5);

  // INTL names "dest orig"; only the destination's zone is wanted. Without
  // a ":" the whole value stays in front of the address, so it matches no
  // redirect: a zone that cannot be read must not pass for our own.
  const std::string intl = KludgeValue(text, "\x01" "INTL", 80);
  k.Zone = intl.substr(0, intl.find(':'));

  // Own text: what is left after the last kludge's line, or after the first
  // line when there is no kludge, its closing NUL counted, must be more than
  // 3 bytes ("Hi!" and its NUL are a text of their own).
  const std::size_t closingNul = text.size() < bytes.size() ? 1 : 0;
  std::string_view rest = text;
  const std::size_t lastKludge = rest.rfind('\x01');
  if (lastKludge != std::string_view::npos) rest.remove_prefix(lastKludge + 1);
  const std::size_t cr = rest.find('\r');
  if (cr != std::string_view::npos) rest.remove_prefix(cr + 1);
  k.HasOwnText = rest.size() + closingNul > 3;
  return k;
}

bool ReadPacketHeader(std::string_view bytes, TPacketHeader& h) {
  if (bytes.size() < PacketHeaderSize) return false;
  h.OrigNode = Word(bytes, 0);
  h.DestNode = Word(bytes, 2);
  h.Year = Word(bytes, 4);
  h.Month = Word(bytes, 6);
  h.Day = Word(bytes, 8);
  h.Hour = Word(bytes, 10);
  h.Minute = Word(bytes, 12);
  h.Second = Word(bytes, 14);
  h.Baud = Word(bytes, 16);
  h.PacketType = Word(bytes, 18);
  h.OrigNet = Word(bytes, 20);
  h.DestNet = Word(bytes, 22);
  h.ProductCodeLow = Byte(bytes, 24);
  h.RevisionMajor = Byte(bytes, 25);
  h.Password = FieldText(bytes, 26, 8);
  h.QOrigZone = Word(bytes, 34);
  h.QDestZone = Word(bytes, 36);
  h.AuxNet = Word(bytes, 38);
  h.CapabilityCopy = Word(bytes, 40);
  h.ProductCodeHigh = Byte(bytes, 42);
  h.RevisionMinor = Byte(bytes, 43);
  h.Capability = Word(bytes, 44);
  h.OrigZone = Word(bytes, 46);
  h.DestZone = Word(bytes, 48);
  h.OrigPoint = Word(bytes, 50);
  h.DestPoint = Word(bytes, 52);
  return true;
}

bool ReadPackedMessageHeader(std::string_view bytes, TPackedMessageHeader& h) {
  if (bytes.size() < PackedMessageHeaderSize) return false;
  h.MessageType = Word(bytes, 0);
  h.OrigNode = Word(bytes, 2);
  h.DestNode = Word(bytes, 4);
  h.OrigNet = Word(bytes, 6);
  h.DestNet = Word(bytes, 8);
  h.Attribute = Word(bytes, 10);
  h.Cost = Word(bytes, 12);
  h.DateTime = FieldText(bytes, 14, 20);
  return true;
}

std::string PacketDestination(const TPacketHeader& h) {
  return std::to_string(h.QDestZone) + ":" + std::to_string(h.DestNet) + "/" +
         std::to_string(h.DestNode) + "." + std::to_string(h.DestPoint);
}
