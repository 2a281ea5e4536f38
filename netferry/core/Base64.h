// The one Base64 codec of both sides: the send side's attachment lines and
// log-in texts, the receive side's attachment lines. Lines only: no state
// is carried from one line to the next.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Encoding.
// Count (0..57) valid bytes of a 57-byte block as at most 76 Base64
// characters with the padding rule of the mail layout.
std::string EncodeBase64Block(const uint8_t (&Block)[57], int Count);
// The same into Out (room for 76 characters) without an allocation, for
// the attachment loop; the length is returned. Bytes past Count count as 0.
std::size_t EncodeBase64Line(const uint8_t* Block, int Count, char* Out);
// Any number of bytes as one Base64 text without line breaks (a log-in's
// user, password or initial response).
std::string Base64Text(std::string_view Bytes);

// Decoding.
// 0..63, or 255 for a character outside the Base64 alphabet.
uint8_t Base64Value(char Character);
// One line on its own: six bits per character (six one-bits outside the
// alphabet), then a byte off the end for each trailing "=".
std::string DecodeBase64Line(std::string_view Line);
// The bytes a line of that many characters gives before the "=" trimming:
// as many as its bits fill.
constexpr std::size_t DecodedLength(std::size_t Characters) { return (6 * Characters + 7) / 8; }
// DecodeBase64Line into Out, which has room for DecodedLength(Line.size())
// bytes; returns how many it holds. The decoding loop writes straight into
// its file buffer this way.
std::size_t DecodeBase64LineTo(std::string_view Line, char* Out);
