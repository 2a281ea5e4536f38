// The message-text loop of a fetched mail: every line goes to the saved
// copy, and the attachment parts of a MIME mail are written into the
// inbound folder, decoded from Base64 when they say so.
#pragma once
#include <string_view>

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
