// Private to platform/sockets: the transfer of one socket, the system calls
// that move its bytes behind one interface, so that another transport (TLS)
// can stand beside the plain stream. Results read like the system calls':
// a count, 0 at the end of the stream, or -1 with an errno value.
#pragma once
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string>

namespace platform::sockets_detail {

// What a socket could read now.
struct TProbe {
  bool Data = false;   // bytes are waiting
  bool Ended = false;  // readable, but the stream has nothing more
  int Error = 0;       // the stream failed (errno value)
};

enum class THandshake { Done, Pending, Failed };

class TTransport {
 public:
  explicit TTransport(int fd) : fd_(fd) {}
  virtual ~TTransport() = default;
  TTransport(const TTransport&) = delete;
  TTransport& operator=(const TTransport&) = delete;
  int Fd() const { return fd_; }

  // As recv() without waiting.
  virtual ssize_t Receive(char* buffer, std::size_t length, int& error) = 0;
  // As sendmsg() of the pieces without waiting; never raises SIGPIPE.
  virtual ssize_t Send(const iovec* pieces, std::size_t count, int& error) = 0;
  // readable: the system reported the descriptor readable.
  virtual TProbe Probe(bool readable) = 0;
  // Bytes the transport holds for reading beyond the system's (they wake
  // no poll).
  virtual bool Buffered() { return false; }
  // Bytes taken by Send that the system has not yet taken.
  virtual std::size_t Unsent() const { return 0; }
  // Hands those to the system: 0 once none is left, EAGAIN, or an error.
  virtual int Flush() { return 0; }
  // Ends the stream and closes the descriptor; never waits.
  virtual void Close() = 0;

  // A transport that must agree with its peer before bytes flow (TLS):
  // one step of that, never waiting; Pending until it is done or failed.
  virtual bool NeedsHandshake() const { return false; }
  virtual THandshake Handshake() { return THandshake::Done; }
  // What a pending handshake waits for (POLLIN, POLLOUT).
  virtual short HandshakeEvents() const { return 0; }
  // The line about the transport's security; empty for the plain stream.
  virtual std::string Description() const { return {}; }

 protected:
  int fd_;
};

std::unique_ptr<TTransport> MakePlainTransport(int fd);

// The pending error of a socket (SO_ERROR), as an errno value.
int SocketErrorOf(int fd);
// The system holds bytes to read.
bool KernelHasData(int fd);
// Blocks until fd has one of events: the blocking calls of the layer.
void WaitFd(int fd, short events);

}  // namespace platform::sockets_detail
