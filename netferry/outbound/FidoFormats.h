// The FidoNet byte layouts the scans read: the 190-byte header of a stored
// netmail message with the kludges of its text, and the 58-byte packet
// header with the 34-byte header of a packed message. Every reader takes
// bytes and reads them field by field, little-endian, by offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- Stored message (*.MSG) ------------------------------------------------
constexpr std::size_t StoredMessageHeaderSize = 190;
constexpr std::size_t smSubjectOffset = 72;
constexpr std::size_t smSubjectSize = 72;
constexpr std::size_t smAttributeOffset = 186;

// Attribute bits of stored and packed messages.
enum : uint16_t {
  maCrash = 0x0002,
  maSent = 0x0008,
  maFileAttached = 0x0010,
  maKillSent = 0x0080,
  maLocal = 0x0100,
  maHold = 0x0200,
};

struct TStoredMessageHeader {
  std::string FromUserName;  // texts: up to the first NUL inside their field
  std::string ToUserName;
  std::string Subject;
  std::string DateTime;
  uint16_t TimesRead = 0;
  uint16_t DestNode = 0;
  uint16_t OrigNode = 0;
  uint16_t Cost = 0;
  uint16_t OrigNet = 0;
  uint16_t DestNet = 0;
  uint16_t ReplyTo = 0;
  uint16_t Attribute = 0;
  uint16_t NextReply = 0;
};

// False when fewer than 190 bytes are given.
bool ReadStoredMessageHeader(std::string_view bytes, TStoredMessageHeader& header);

// What the scan learns from the kludges of a message's text.
enum class TFlagsAction : uint8_t { None, KillFile, TruncateFile };
struct TMessageKludges {
  TFlagsAction Action = TFlagsAction::None;  // ^AFLAGS: KFS / TFS (TFS wins)
  std::string Point;                         // ^ATOPT value, empty when absent
  std::string Zone;                          // ^AINTL destination zone text, empty when absent
  bool HasOwnText = false;                   // more than the kludges and a first line
};

// bytes: what was read after the header (at most 10,000 bytes). Five bytes
// or fewer count as no text at all; otherwise the text runs to its NUL.
TMessageKludges ReadMessageKludges(std::string_view bytes);

// ---- Packet (*.PKT) ----------------------------------------------------------
constexpr std::size_t PacketHeaderSize = 58;
constexpr std::size_t PackedMessageHeaderSize = 34;

struct TPacketHeader {
  uint16_t OrigNode = 0, DestNode = 0;
  uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  uint16_t Baud = 0, PacketType = 0;
  uint16_t OrigNet = 0, DestNet = 0;
  uint8_t ProductCodeLow = 0, RevisionMajor = 0;
  std::string Password;  // up to 8 bytes, up to a NUL
  uint16_t QOrigZone = 0, QDestZone = 0;  // offsets 34 and 36
  uint16_t AuxNet = 0, CapabilityCopy = 0;
  uint8_t ProductCodeHigh = 0, RevisionMinor = 0;
  uint16_t Capability = 0;
  uint16_t OrigZone = 0, DestZone = 0;  // offsets 46 and 48
  uint16_t OrigPoint = 0, DestPoint = 0;
};

struct TPackedMessageHeader {
  uint16_t MessageType = 0;
  uint16_t OrigNode = 0, DestNode = 0, OrigNet = 0, DestNet = 0;
  uint16_t Attribute = 0, Cost = 0;
  std::string DateTime;  // 20 bytes, up to a NUL
};

// False when fewer bytes than the header's size are given.
bool ReadPacketHeader(std::string_view bytes, TPacketHeader& header);
bool ReadPackedMessageHeader(std::string_view bytes, TPackedMessageHeader& header);

// "zone:net/node.point" in decimal from the destination fields (the zone of
// offset 36, the point of offset 52).
std::string PacketDestination(const TPacketHeader& header);
