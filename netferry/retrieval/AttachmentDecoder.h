// The message-text loop of a fetched mail: every line goes to the saved
// copy, and the attachment parts of a MIME mail are written into the
// inbound folder, decoded from Base64 when they say so.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netferry/retrieval/GetFields.h"

// The lines of one mail's text as the loop reads them.
class TMessageLines {
 public:
  virtual ~TMessageLines() = default;
  // The next line: at most 255 characters, CR and LF removed, the
  // byte-stuffed leading "." taken off. False once the mail has ended: its
  // end line (a whole line of only "." as received), a closed connection
  // or an abort. A line longer than 255 characters comes in pieces, and a
  // piece is never an end line. Line stays valid until the next call.
  virtual bool Next(std::string_view& Line) = 0;
};

// The saved copy of the mail: one line and CR LF.
class TSavedCopy {
 public:
  virtual ~TSavedCopy() = default;
  virtual void WriteLine(std::string_view Line) = 0;
};

class TDecodedAttachments;

// Runs the loop over the lines until the mail ends. INBOUND comes from the
// configuration; the log lines go to the receive side, the attachment's
// name, bytes and speed to Progress. Each attachment that came whole is
// left in Decoded under its work name, for the caller to place once the
// mail is safe. False when an attachment could not be written (a full
// disk) or found no free name: the mail must then stay on the server,
// since its file is not safe in the inbound folder.
bool RunMessageText(TMessageLines& Lines, TSavedCopy& Copy, TGetProgress& Progress, TDecodedAttachments& Decoded);
// The same, the attachments placed at once when all of them were written.
bool RunMessageText(TMessageLines& Lines, TSavedCopy& Copy, TGetProgress& Progress);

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
// The names an attachment may take in the inbound folder, in order: its
// own, then its last character replaced by 1..9, then A..Z (a replacement
// that is the last character itself is left out).
std::vector<std::string> NameCandidates(const std::string& FileName);
// Makes FileName unique in the inbound folder: the first candidate not in
// use. False when every candidate exists (the name is then left as it was).
bool MakeUniqueName(std::string& FileName);
