// The buffered reader of a fetched mail's text: blocks of up to 256 KiB
// taken straight from the session's socket, cut into lines of at most 255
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
  // A block per receive: a 512 MiB attachment is under 3,000 of them
  // rather than 350,000 system calls and pumps.
  static constexpr std::size_t BlockSize = 256 * 1024;
  static constexpr std::size_t MaxLine = 255;

  explicit TMessageReader(TMailSession& Session) : session_(Session) {}

  // Drops what is left of the last mail; called before each RETR. A mail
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
  // The next block of up to BlockSize bytes from the socket, taken when the
  // last one is used up. The wait for it blocks in the session's wait loop
  // (the thread's messages and its socket) and ends, with Aborted set and
  // false returned, on a stop request, when the server has closed the
  // connection, on a socket failure, once NETTIMEOUT seconds have passed
  // without a byte, or when the mail has run past its limit.
  bool Fill();
  TMailSession& session_;
  // Room past the block's end for a line search's last 16-byte step.
  static constexpr std::size_t Slack = 16;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(BlockSize + Slack);
  std::string pieced_;
  std::size_t fill_ = 0;
  std::size_t pos_ = 0;
  // Of the last line read: it began a line of the server's, and it ended
  // at its CR (not at the 255th character).
  bool began_ = true;
  bool whole_ = true;
  bool ended_ = false;
  int64_t limit_ = 0;
  int64_t received_ = 0;
  bool tooLong_ = false;
};
