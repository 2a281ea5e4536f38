// Base64 one line at a time, with no state between lines. This is the hot
// loop of a large attachment (over a million lines for 64 MiB), so 32
// characters go at once where the processor allows, and otherwise a group
// of four characters is four table look-ups and one store.
#include <array>
#include <cstdint>
#include <cstring>

#include "netferry/core/Base64.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeValues() {
  std::array<uint8_t, 256> values{};
  for (auto& v : values) v = 255;
  for (std::size_t i = 0; i < Alphabet.size(); ++i) values[static_cast<uint8_t>(Alphabet[i])] = static_cast<uint8_t>(i);
  return values;
}
constexpr std::array<uint8_t, 256> Values = MakeValues();

// The six bits of a character at its place in a group of four, already
// shifted; a character outside the alphabet gives six one-bits.
constexpr std::array<uint32_t, 256> MakeShifted(int shift) {
  std::array<uint32_t, 256> shifted{};
  for (std::size_t c = 0; c < 256; ++c) shifted[c] = static_cast<uint32_t>(Values[c] & 0x3F) << shift;
  return shifted;
}
constexpr std::array<uint32_t, 256> Shift18 = MakeShifted(18), Shift12 = MakeShifted(12), Shift6 = MakeShifted(6),
                                    Shift0 = MakeShifted(0);

inline uint32_t Group(const unsigned char* in) {
  return Shift18[in[0]] | Shift12[in[1]] | Shift6[in[2]] | Shift0[in[3]];
}

#if defined(__x86_64__)
// 32 characters at a time where the processor has AVX2. A character's six
// bits come from adding an offset chosen by its high four bits ('/' has its
// own); whether it is in the alphabet at all comes from two table look-ups
// by its low and high four bits whose common bits mark it as outside (six
// one-bits, as in the table). Then the 32 values are packed into 24 bytes.
__attribute__((target("avx2"))) inline void DecodeBlock(const unsigned char* in, char* out) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
  const __m256i low = _mm256_and_si256(c, nibble);
  // Bit k of lowBits[l] & highBits[h]: l and h together are outside range k.
  const __m256i lowBits = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                           0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highBits = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i outside = _mm256_cmpgt_epi8(
      _mm256_and_si256(_mm256_shuffle_epi8(lowBits, low), _mm256_shuffle_epi8(highBits, high)),
      _mm256_setzero_si256());
  // Offsets by the high four bits: '+' and digits, 'A'-'Z', 'a'-'z'; index
  // 1 (high bits 2 less one) is '/'.
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                           -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
  __m256i v = _mm256_add_epi8(c, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash)));
  v = _mm256_and_si256(_mm256_or_si256(v, outside), _mm256_set1_epi8(63));
  // Four six-bit values to one 24-bit value per 32-bit lane, its bytes in
  // order, then the two halves' twelve bytes side by side.
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  __m256i bits = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pairs), quads);
  bits = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bits, order), lanes);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bits));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bits, 1));
}

// The characters decoded in whole blocks: a line of whole groups ends with
// one more block over its last 32 characters, which rewrites bytes already
// there with the same values instead of leaving a tail to the table loop.
__attribute__((target("avx2"))) std::size_t DecodeWide(const unsigned char* in, std::size_t n, char* out) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) DecodeBlock(in + i, out + i / 4 * 3);
  if (i < n && n % 4 == 0) {
    DecodeBlock(in + n - 32, out + (n - 32) / 4 * 3);
    i = n;
  }
  return i;
}

const bool HasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

uint8_t Base64Value(char Character) { return Values[static_cast<uint8_t>(Character)]; }

std::size_t DecodeBase64LineTo(std::string_view Line, char* Out) {
  const auto* in = reinterpret_cast<const unsigned char*>(Line.data());
  const std::size_t n = Line.size();
  char* out = Out;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (HasAvx2 && n >= 32) {
    i = DecodeWide(in, n, out);
    out += i / 4 * 3;
  }
#endif
  // While another whole group follows, the output has room for the bytes
  // past these, which the next group overwrites: two groups in one 64-bit
  // store, or one in a 32-bit store.
  for (; i + 12 <= n; i += 8, out += 6) {
    const uint64_t v = __builtin_bswap64((static_cast<uint64_t>(Group(in + i)) << 40) |
                                         (static_cast<uint64_t>(Group(in + i + 4)) << 16));
    std::memcpy(out, &v, 8);
  }
  for (; i + 8 <= n; i += 4, out += 3) {
    const uint32_t v = __builtin_bswap32(Group(in + i) << 8);
    std::memcpy(out, &v, 4);
  }
  for (; i + 4 <= n; i += 4) {
    const uint32_t v = Group(in + i);
    *out++ = static_cast<char>(v >> 16);
    *out++ = static_cast<char>(v >> 8);
    *out++ = static_cast<char>(v);
  }
  // A last incomplete group: its bits, then zero bits to fill the last byte.
  if (const std::size_t rest = n - i; rest > 0) {
    uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) v |= Shift18[in[i + k]] >> (6 * k);
    const std::size_t bytes = (6 * rest + 7) / 8;
    for (std::size_t k = 0; k < bytes; ++k) *out++ = static_cast<char>(v >> (16 - 8 * k));
  }
  std::size_t length = static_cast<std::size_t>(out - Out);
  for (std::size_t k = n; k > 0 && Line[k - 1] == '=' && length > 0; --k) --length;
  return length;
}

std::string DecodeBase64Line(std::string_view Line) {
  std::string bytes(DecodedLength(Line.size()), '\0');
  bytes.resize(DecodeBase64LineTo(Line, bytes.data()));
  return bytes;
}
