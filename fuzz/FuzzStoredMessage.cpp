// A stored message as read by the netmail scan: its 190-byte header and the
// kludges of up to 10,000 bytes of text. Checks the bounds the scan relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netferry/outbound/FidoFormats.h"

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
bool HasLineEndOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TStoredMessageHeader header;
  const bool read = ReadStoredMessageHeader(bytes, header);
  Check(read == (size >= StoredMessageHeaderSize));
  if (read) {
    Check(header.Subject.size() <= smSubjectSize && header.Subject.find('\0') == std::string::npos);
    Check(header.FromUserName.size() <= 36 && header.ToUserName.size() <= 36 && header.DateTime.size() <= 20);
  }
  const std::string_view text = size > StoredMessageHeaderSize ? bytes.substr(StoredMessageHeaderSize, 10000) : bytes;
  const TMessageKludges kludges = ReadMessageKludges(text);
  Check(kludges.Point.size() <= 5 && !HasLineEndOrNul(kludges.Point));
  Check(kludges.Zone.size() <= 80 && !HasLineEndOrNul(kludges.Zone) && kludges.Zone.find(':') == std::string::npos);
  if (text.size() <= 5)
    Check(kludges.Point.empty() && kludges.Zone.empty() && !kludges.HasOwnText &&
          kludges.Action == TFlagsAction::None);
  return 0;
}
