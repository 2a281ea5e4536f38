/*
 * Plays a server on a loopback port: one thread accepts connections one after another and hands
 * each to the script, which talks through the bounded waits of TConnection. The server and its
 * connections share an eventfd for the stop request. Nothing here reads it back, so after one
 * write it stays readable and ends later waits too. The thread must be joined before the
 * descriptors it polls are closed, which is why the destructor begins with Stop.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/peers/Bound.h"
#include "tests/peers/Peers.h"

namespace peers {

bool TConnection::Stopping() const {
  pollfd p{stopFd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The end time is fixed on entry, so interrupted polls do not lengthen the wait. A stop request
// wins even when the socket is ready as well. An error or hangup on the socket counts as ready,
// and the caller's next send or recv then reports it.
bool TConnection::WaitFor(short events, int boundMs) {
  if (fd_ < 0) return false;
  const int64_t end = NowMs() + boundMs;
  for (;;) {
    pollfd p[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    const int64_t left = end - NowMs();
    if (left <= 0) return false;
    const int ready = poll(p, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p[1].revents & POLLIN)) return false;
    return true;
  }
}

// The bound applies to each wait, not to the whole text, so a slow reader that keeps taking bytes
// is not cut off. A partial send drops only what went out: 300 of 1000 bytes leaves 700 for the
// next round.
bool TConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!WaitFor(POLLOUT, PeerBoundMs)) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The line keeps its line feed, and bytes after it wait in buffered_ for the next call: "A\r\nB"
// returns "A\r\n" and keeps "B". A close in the middle of a line returns nullopt.
std::optional<std::string> TConnection::ReadLine(int boundMs) {
  const int64_t end = NowMs() + boundMs;
  for (;;) {
    const std::size_t lf = buffered_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffered_.substr(0, lf + 1);
      buffered_.erase(0, lf + 1);
      return line;
    }
    const int64_t left = end - NowMs();
    if (left <= 0 || !WaitFor(POLLIN, static_cast<int>(left))) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Throws away buffered and arriving bytes; only an orderly close (recv returns 0) gives true,
// while a reset, a stop or the bound gives false.
bool TConnection::DrainUntilClosed(int boundMs) {
  const int64_t end = NowMs() + boundMs;
  buffered_.clear();
  for (;;) {
    const int64_t left = end - NowMs();
    if (left <= 0 || !WaitFor(POLLIN, static_cast<int>(left))) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// Bytes that arrive before the close are kept in buffered_, so a later ReadLine can still return
// them.
bool TConnection::PeerClosed(int boundMs) {
  const int64_t end = NowMs() + boundMs;
  for (;;) {
    const int64_t left = end - NowMs();
    if (left <= 0 || !WaitFor(POLLIN, static_cast<int>(left))) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n == 0) return true;
    if (n < 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void TConnection::WaitForStop() {
  pollfd p{stopFd_, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void TConnection::Close() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

void TConnection::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead
  // of the normal end of stream.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

TScriptedServer::TScriptedServer(TScript script, bool acceptConnections, int backlog, TLoopback loopback)
    : script_(std::move(script)), loopback_(loopback) {
  listenFd_ = socket(loopback == TLoopback::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  const uint16_t port = BindLoopback(listenFd_, loopback);
  // port_ is set only once listen has succeeded, and the thread starts last, when the descriptors
  // it polls exist.
  if (port == 0 || listen(listenFd_, backlog) != 0) return;
  port_ = port;
  if (acceptConnections) thread_ = std::thread([this] { Run(); });
}

// Connects to the server's own port and holds the connection until the destructor; with no thread
// accepting, it keeps its place in the listen queue.
bool TScriptedServer::FillQueue() {
  if (loopback_ == TLoopback::V4) {
    fillerFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    return connect(fillerFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  fillerFd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port_);
  return connect(fillerFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TScriptedServer::~TScriptedServer() {
  Stop();
  if (fillerFd_ >= 0) close(fillerFd_);
  if (listenFd_ >= 0) close(listenFd_);
  if (stopFd_ >= 0) close(stopFd_);
}

// A second call does nothing, so the destructor may follow an explicit Stop. The join waits for a
// running script to return, so the script itself must not call this.
void TScriptedServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  const uint64_t one = 1;
  if (write(stopFd_, &one, sizeof one) < 0) {
  }
  if (thread_.joinable()) thread_.join();
}

void TScriptedServer::Run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accept, so a client still in the queue is not served once a stop is
    // requested.
    if (p[1].revents & POLLIN) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    TConnection connection(fd, stopFd_);
    if (script_) script_(connection);
    connection.Close();
  }
}

}  // namespace peers
