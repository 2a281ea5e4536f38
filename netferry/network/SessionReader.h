// The one reader of a session's socket: blocks of up to 256 KiB received
// into one buffer, from which the reply reader (ReadLine) takes lines and
// a body that reads message text takes its text, so neither reads past
// the other. One rule ends every wait for the server's bytes (Receive,
// FillReader in MailSession.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sockets/Sockets.h"

class TSessionReader {
 public:
  // A block per receive: a 512 MiB attachment is under 3,000 of them
  // rather than 350,000 system calls and pumps.
  static constexpr std::size_t BlockSize = 256 * 1024;
  // Readable bytes past the end of what is buffered, so a search may take
  // a whole 16-byte step there (what it finds there is not counted).
  static constexpr std::size_t Slack = 16;

  // What has been received and not yet taken; Data() stays valid until the
  // next receive, which happens only once everything has been taken.
  const char* Data() const { return buffer_.get() + pos_; }
  std::size_t Available() const { return fill_ - pos_; }
  void Take(std::size_t Count) { pos_ += Count < Available() ? Count : Available(); }
  // Drops what is buffered (bytes that came before a TLS handshake, or
  // what is left of a mail before the next RETR).
  void Drop() { pos_ = fill_ = 0; }

  // One receive into the buffer once it is used up, as a pass of a wait
  // for bytes (FillReader): true when the wait ends by the one rule, that is
  // when bytes came, the server has closed or the receive failed; false
  // while nothing has come yet.
  bool Receive(platform::SOCKET Socket);
  // The server closed the connection: a receive gave no more bytes.
  bool ServerClosed() const { return closed_; }
  // The error a receive failed with (a reset, a TLS alert); 0 while none did.
  int Failure() const { return failure_; }

 private:
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(BlockSize + Slack);
  std::size_t fill_ = 0;
  std::size_t pos_ = 0;
  bool closed_ = false;
  int failure_ = 0;
};
