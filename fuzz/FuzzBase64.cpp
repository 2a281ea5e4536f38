// Base64 both ways. The receive side's line decoder against a decoder that
// goes bit by bit (the input is the line, of any length), into a buffer of
// exactly the room it asks for; the send side's block encoder against an
// encoder that goes bit by bit, and back through the decoder (the first
// byte gives the count 0..57, the next 57 the block).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "netferry/core/Base64.h"

namespace {

constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint8_t ValueOf(char c) {
  const std::size_t at = Alphabet.find(c);
  return at == std::string_view::npos ? 255 : static_cast<uint8_t>(at);
}

// Six bits a character (six one-bits outside the alphabet), most
// significant first, cut into bytes with the last one filled with zeros;
// then a byte off the end for each trailing "=".
std::string ReferenceDecode(std::string_view line) {
  std::vector<bool> bits;
  for (const char c : line) {
    const uint8_t v = ValueOf(c) & 0x3F;
    for (int b = 5; b >= 0; --b) bits.push_back((v >> b) & 1);
  }
  std::string bytes((bits.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
  for (std::size_t k = line.size(); k > 0 && line[k - 1] == '=' && !bytes.empty(); --k) bytes.pop_back();
  return bytes;
}

// The bits of count bytes in groups of six, the last group filled with
// zeros, then "=" up to a multiple of four characters.
std::string ReferenceEncode(const uint8_t* bytes, int count) {
  std::string text;
  const int bits = 8 * count;
  for (int at = 0; at < bits; at += 6) {
    int v = 0;
    for (int b = 0; b < 6; ++b) {
      const int i = at + b;
      const int bit = i < bits ? (bytes[i / 8] >> (7 - i % 8)) & 1 : 0;
      v = v << 1 | bit;
    }
    text += Alphabet[static_cast<std::size_t>(v)];
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool values = [] {
    for (int c = 0; c < 256; ++c) fuzz::Check(Base64Value(static_cast<char>(c)) == ValueOf(static_cast<char>(c)));
    return true;
  }();
  (void)values;

  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string expected = ReferenceDecode(line);
  fuzz::Check(DecodeBase64Line(line) == expected);
  // Exactly the room promised, on the heap, so a store past it is caught.
  const std::size_t room = DecodedLength(line.size());
  const std::unique_ptr<char[]> out(new char[room]);
  const std::size_t length = DecodeBase64LineTo(line, out.get());
  fuzz::Check(length <= room && std::string_view(out.get(), length) == expected);

  if (size == 0) return 0;
  const int count = data[0] % 58;
  uint8_t block[57] = {};
  std::memcpy(block, data + 1, std::min<std::size_t>(size - 1, 57));
  // Only the count bytes, on the heap, so a read past them is caught.
  const std::unique_ptr<uint8_t[]> valid(new uint8_t[static_cast<std::size_t>(count)]);
  std::memcpy(valid.get(), block, static_cast<std::size_t>(count));
  const std::string encoded = ReferenceEncode(block, count);
  const std::unique_ptr<char[]> text(new char[76]);
  const std::size_t written = EncodeBase64Line(valid.get(), count, text.get());
  fuzz::Check(std::string_view(text.get(), written) == encoded);
  // Bytes past the count, whatever they are, count as zeros.
  fuzz::Check(EncodeBase64Block(block, count) == encoded);
  fuzz::Check(encoded.size() <= 76 && DecodeBase64Line(encoded) == std::string(reinterpret_cast<const char*>(block),
                                                                                static_cast<std::size_t>(count)));
  return 0;
}
