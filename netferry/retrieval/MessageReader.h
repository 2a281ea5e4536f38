// The reader of a fetched mail's text: the session's received blocks (the
// buffer its reply lines come from too) cut into lines of at most 255
// characters, with the POP3 byte-stuffing undone and the end line found.
// A line that lies whole in the block is handed on where it lies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "netferry/network/MailSession.h"
#include "netferry/retrieval/AttachmentDecoder.h"

class TMessageReader : public TMessageLines {
 public:
  static constexpr std::size_t MaxLine = 255;

  explicit TMessageReader(TMailSession& Session) : session_(Session) {}

  // Drops what is left of the last mail; called before each RETR's text,
  // once its status line has been read. A mail
  // may run to at most Limit bytes (0: no limit) before it counts as
  // endless: the read then fails as a closed connection would.
  void Reset(int64_t Limit = 0);
  // The last mail ran past its limit.
  bool TooLong() const { return tooLong_; }

  // One line as received: a CR ends it (not stored), a LF is skipped, and
  // it ends at 255 characters, the rest coming back as the next line(s).
  // A CR right after such a cut ends the long line, not an empty one. When
  // no more bytes can be had Aborted is set and the line so far is kept
  // (false). Line stays valid until the next read.
  // The thread's messages are pumped once per block received (and in every
  // wait), which keeps it as responsive as a pump per line at a fraction
  // of the cost.
  bool ReadMessageLine(std::string_view& Line);
  // A line of text with its leading stuffed "." removed; false at the end
  // line (only a whole line that is exactly "." as received) or once the
  // session is aborted.
  bool Next(std::string_view& Line) override;
  // The end line has been read: the mail came to its end.
  bool Ended() const { return ended_; }

 private:
  // A line that does not lie whole in the block, or holds a LF: gathered
  // byte by byte into pieced_.
  bool PieceLine(std::string_view& Line);
  // The next block, taken when the last one is used up (the session
  // reader's wait): false, with Aborted set, on a stop request, when the
  // server has closed the connection, once NETTIMEOUT seconds have passed
  // without a byte, or when the mail has run past its limit.
  bool Fill();
  TMailSession& session_;
  std::string pieced_;
  // Of the last line read: it began a line of the server's, and it ended
  // at its CR (not at the 255th character).
  bool began_ = true;
  bool whole_ = true;
  bool ended_ = false;
  int64_t limit_ = 0;
  int64_t received_ = 0;
  bool tooLong_ = false;
};
