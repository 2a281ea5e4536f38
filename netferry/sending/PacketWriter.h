// The byte layouts of a packet made by the program: the 58-byte type 2+
// header and the 34-byte header of its packed message, built field by
// field, little-endian, by offset.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct TPacketAddresses {
  uint16_t OrigZone = 0, OrigNet = 0, OrigNode = 0, OrigPoint = 0;
  uint16_t DestZone = 0, DestNet = 0, DestNode = 0, DestPoint = 0;
};

std::string PacketHeaderBytes(const TPacketAddresses& Addresses);
// From the 190-byte header of a stored message: its nodes, nets, attribute
// without Local, and its 20 date-time bytes as they are.
std::string PackedMessageHeaderBytes(std::string_view StoredHeader);
