// The start of a packet as read by the VFIDO scan: the 58-byte header and
// the 34-byte header of the first packed message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netferry/outbound/FidoFormats.h"

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TPacketHeader header;
  const bool read = ReadPacketHeader(bytes, header);
  Check(read == (size >= PacketHeaderSize));
  if (!read) return 0;
  Check(header.Password.size() <= 8);
  const std::string address = PacketDestination(header);
  Check(address.size() <= 23 && address.find(':') != std::string::npos && address.find('.') != std::string::npos);
  TPackedMessageHeader message;
  const bool messageRead = ReadPackedMessageHeader(bytes.substr(PacketHeaderSize), message);
  Check(messageRead == (size >= PacketHeaderSize + PackedMessageHeaderSize));
  if (messageRead) Check(message.DateTime.size() <= 20);
  return 0;
}
