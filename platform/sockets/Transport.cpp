// The plain transport: the socket's bytes go straight to the system.
#include "platform/sockets/Transport.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform::sockets_detail {

namespace {

// Both directions pass MSG_DONTWAIT, so a transfer does not wait whatever mode the descriptor is
// in; a caller that may block uses WaitFd and tries again.
class TPlainTransport final : public TTransport {
 public:
  using TTransport::TTransport;

  ssize_t Receive(char* buffer, std::size_t length, int& error) override {
    const ssize_t n = ::recv(fd_, buffer, length, MSG_DONTWAIT);
    if (n < 0) error = errno;
    return n;
  }

  ssize_t Send(const iovec* pieces, std::size_t count, int& error) override {
    ssize_t n;
    if (count == 1) {
      // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE, which by
      // default ends the process.
      n = ::send(fd_, pieces[0].iov_base, pieces[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      msghdr message{};
      message.msg_iov = const_cast<iovec*>(pieces);
      message.msg_iovlen = count;
      n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) error = errno;
    return n;
  }

  // Readable without bytes is the end of the stream.
  TProbe Probe(bool readable) override {
    TProbe probe;
    probe.Data = KernelHasData(fd_);
    probe.Ended = readable && !probe.Data;
    return probe;
  }

  void Close() override {
    // The descriptor is forgotten after the close, so a second Close cannot hit a number the
    // system has since given out again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
};

}  // namespace

std::unique_ptr<TTransport> MakePlainTransport(int fd) { return std::make_unique<TPlainTransport>(fd); }

int SocketErrorOf(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  // Reading SO_ERROR also clears it, so a second call reports 0 unless a new error has come up in
  // between.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

bool KernelHasData(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

void WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace platform::sockets_detail
