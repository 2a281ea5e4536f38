/*
 * Keeps the redirect table in Configuration and turns FidoNet addresses into outbound paths.
 * AddRedirect completes an address to zone:net/node.point before storing it; FindRedirect compares
 * texts exactly, so a caller's address must have the same full form to match. OutboundBaseName
 * works apart from the table: it splits an address into numbers and writes them as hexadecimal
 * folder and file names.
 */
#include "netferry/config/Redirects.h"

#include "netferry/config/Configuration.h"
#include "netferry/core/Helpers.h"

namespace {

struct TFidoAddress {
  uint16_t Zone = 0, Net = 0, Node = 0, Point = 0;
};

constexpr std::string_view AddressChars = "0123456789:/.";

// Whole-number part of an address; larger values keep their low 16 bits.
uint16_t AddressPart(std::string_view text) { return static_cast<uint16_t>(StrToInt(text)); }

}  // namespace

void AddRedirect(std::string_view line) {
  TConfiguration& c = Configuration;
  if (c.RedirectCount >= MaxRedirects) return;
  TRedirect& r = c.Redirects[c.RedirectCount];
  r = TRedirect();

  std::string address = Cut(ExtractWord(line, 2), 30);
  // In zone 2, 280/100 becomes 2:280/100 here and 2:280/100.0 on the next line.
  if (address.find(':') == std::string::npos) address = Cut(std::to_string(c.OurZone) + ":" + address, 30);
  if (address.find('.') == std::string::npos) address = Cut(address + ".0", 30);
  r.Address = address;
  r.Email = Cut(ExtractWord(line, 3), 128);

  // The name is whatever follows the third word.
  std::string rest = Cut(line, 132);
  // SkipWords(line, 3) would remove just the third word, so the first word is dropped three times,
  // each time with the blanks after it.
  for (int i = 0; i < 3; ++i) rest = TrimLeadingBlanks(SkipWords(rest, 1));
  r.Name = Cut(rest, 79);
  r.SendText = c.SendText;
  ++c.RedirectCount;
}

int FindRedirect(std::string_view address) {
  for (int i = 0; i < Configuration.RedirectCount; ++i)
    if (Configuration.Redirects[i].Address == address) return i + 1;
  return 0;
}

std::string OutboundBaseName(std::string_view address) {
  std::string text = Cut(address, 80);
  const std::size_t at = text.find('@');
  if (at != std::string::npos) text.erase(at);
  if (text.empty()) return std::string();

  std::string drop;
  for (int ch = 1; ch < 256; ++ch)
    if (AddressChars.find(static_cast<char>(ch)) == std::string_view::npos) drop += static_cast<char>(ch);
  drop += '\0';
  // Strips blanks, letters and signs, so the parts read below cannot be negative. A text left
  // empty by this makes StrToInt throw.
  text = RemoveChars(text, drop);

  TFidoAddress a;
  const TConfiguration& c = Configuration;
  if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
    const int32_t zone = StrToInt(std::string_view(text).substr(0, colon));
    a.Zone = static_cast<uint16_t>(zone > 4096 ? 4096 : zone);
    text.erase(0, colon + 1);
  } else {
    a.Zone = c.OurZone;
  }
  if (const std::size_t slash = text.find('/'); slash != std::string::npos) {
    a.Net = AddressPart(std::string_view(text).substr(0, slash));
    text.erase(0, slash + 1);
  }
  if (const std::size_t dot = text.find('.'); dot != std::string::npos) {
    a.Node = AddressPart(std::string_view(text).substr(0, dot));
    a.Point = AddressPart(std::string_view(text).substr(dot + 1));
  } else {
    a.Node = AddressPart(text);
  }

  std::string folder = c.OutboundDir;
  // Another zone gets a folder of its own: zone 3 adds ".003".
  if (a.Zone != c.OurZone) folder += "." + HexWord(a.Zone).substr(1);
  // Net 280 and node 100 give 01180064; point 5 then gives 01180064.PNT\00000005.
  std::string result = Cut(folder + "\\" + HexWord(a.Net) + HexWord(a.Node), 80);
  if (a.Point != 0) result = Cut(result + ".PNT\\0000" + HexWord(a.Point), 80);
  return result;
}

std::string HexWord(uint16_t value) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text(4, '0');
  // Fills from the right, lowest four bits first: 280 gives 0118.
  for (int i = 3; i >= 0; --i) {
    text[i] = Digits[value & 0xF];
    value = static_cast<uint16_t>(value >> 4);
  }
  return text;
}

std::string RemoveChars(std::string_view text, std::string_view set) {
  std::string result;
  result.reserve(text.size());
  for (char ch : text)
    if (set.find(ch) == std::string_view::npos) result += ch;
  return result;
}
