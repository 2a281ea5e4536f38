// The Base64 lines of an attachment: 57 bytes give 76 characters. This is
// the inner loop of every large file, so it works on 12-bit halves of each
// 3-byte group through a table of character pairs and never allocates.
#include <algorithm>
#include <array>
#include <cstring>

#include "netferry/core/Base64.h"

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// For every 12-bit value its two characters, in memory order.
constexpr std::array<std::array<char, 2>, 4096> MakePairs() {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (int v = 0; v < 4096; ++v) pairs[v] = {Alphabet[v >> 6], Alphabet[v & 63]};
  return pairs;
}
constexpr auto Pairs = MakePairs();

// Three bytes to four characters.
inline void PutGroup(const uint8_t* in, char* out) {
  const uint32_t bits = static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
  std::memcpy(out, Pairs[bits >> 12].data(), 2);
  std::memcpy(out + 2, Pairs[bits & 0xFFF].data(), 2);
}

}  // namespace

std::size_t EncodeBase64Line(const uint8_t* Block, int Count, char* Out) {
  if (Count < 0) Count = 0;
  if (Count >= 57) {
    // The common case with a fixed count, which the compiler unrolls.
    for (int g = 0; g < 19; ++g) PutGroup(Block + 3 * g, Out + 4 * g);
    return 76;
  }
  const int whole = Count / 3;
  char* out = Out;
  for (int g = 0; g < whole; ++g, Block += 3, out += 4) PutGroup(Block, out);
  // A last group of one or two bytes: its characters as far as they carry
  // bits of those bytes, then "=" up to four.
  switch (Count % 3) {
    case 1:
      out[0] = Alphabet[Block[0] >> 2];
      out[1] = Alphabet[(Block[0] & 0x03) << 4];
      out[2] = out[3] = '=';
      out += 4;
      break;
    case 2:
      out[0] = Alphabet[Block[0] >> 2];
      out[1] = Alphabet[(Block[0] & 0x03) << 4 | Block[1] >> 4];
      out[2] = Alphabet[(Block[1] & 0x0F) << 2];
      out[3] = '=';
      out += 4;
      break;
  }
  return static_cast<std::size_t>(out - Out);
}

std::string EncodeBase64Block(const uint8_t (&Block)[57], int Count) {
  char line[76];
  return std::string(line, EncodeBase64Line(Block, Count, line));
}

std::string Base64Text(std::string_view Bytes) {
  std::string text;
  char line[76];
  // Whole 57-byte pieces are whole 3-byte groups, so the pieces join.
  for (std::size_t at = 0; at < Bytes.size(); at += 57) {
    uint8_t block[57] = {};
    const std::size_t count = std::min<std::size_t>(57, Bytes.size() - at);
    std::memcpy(block, Bytes.data() + at, count);
    text.append(line, EncodeBase64Line(block, static_cast<int>(count), line));
  }
  return text;
}
