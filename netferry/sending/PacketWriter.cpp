#include "netferry/sending/PacketWriter.h"

#include "netferry/core/Helpers.h"
#include "netferry/outbound/FidoFormats.h"
#include "netferry/sending/MailLayout.h"

namespace {

// Product code 0x0105, low byte at 24, high byte at 42.
constexpr uint8_t ProductCodeLow = 5;
constexpr uint8_t ProductCodeHigh = 1;
constexpr uint16_t CapabilityWord = 0x0001;  // type 2+

void PutWord(std::string& bytes, std::size_t offset, uint16_t value) {
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

uint16_t Word(std::string_view bytes, std::size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) | static_cast<uint8_t>(bytes[offset + 1]) << 8);
}

// The revision bytes come from the version text "2.00": major before the
// dot, minor the two digits after it.
uint8_t MajorRevision() { return static_cast<uint8_t>(ParseNumber(VersionText)); }
uint8_t MinorRevision() { return static_cast<uint8_t>(ParseNumber(std::string_view(VersionText).substr(2, 2))); }

}  // namespace

std::string PacketHeaderBytes(const TPacketAddresses& a) {
  std::string bytes(PacketHeaderSize, '\0');
  PutWord(bytes, 0, a.OrigNode);
  PutWord(bytes, 2, a.DestNode);
  // 4 to 17: date, time and baud stay zero.
  PutWord(bytes, 18, 2);
  PutWord(bytes, 20, a.OrigNet);
  PutWord(bytes, 22, a.DestNet);
  bytes[24] = static_cast<char>(ProductCodeLow);
  bytes[25] = static_cast<char>(MajorRevision());
  // 26 to 33: no password.
  PutWord(bytes, 34, a.OrigZone);
  PutWord(bytes, 36, a.DestZone);
  PutWord(bytes, 40, static_cast<uint16_t>(CapabilityWord << 8 | CapabilityWord >> 8));
  bytes[42] = static_cast<char>(ProductCodeHigh);
  bytes[43] = static_cast<char>(MinorRevision());
  PutWord(bytes, 44, CapabilityWord);
  PutWord(bytes, 46, a.OrigZone);
  PutWord(bytes, 48, a.DestZone);
  PutWord(bytes, 50, a.OrigPoint);
  PutWord(bytes, 52, a.DestPoint);
  return bytes;
}

std::string PackedMessageHeaderBytes(std::string_view stored) {
  std::string bytes(PackedMessageHeaderSize, '\0');
  PutWord(bytes, 0, 2);
  PutWord(bytes, 2, Word(stored, 168));  // origin node
  PutWord(bytes, 4, Word(stored, 166));  // destination node
  PutWord(bytes, 6, Word(stored, 172));  // origin net
  PutWord(bytes, 8, Word(stored, 174));  // destination net
  PutWord(bytes, 10, static_cast<uint16_t>(Word(stored, smAttributeOffset) & ~maLocal));
  // 12: the cost stays zero; nothing reads it back.
  bytes.replace(14, 20, stored.substr(144, 20));
  return bytes;
}
