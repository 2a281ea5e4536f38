/*
 * Carries bytes between one accepted client connection and a server on loopback, both watched by a
 * single poll loop on the caller's thread. The client's bytes go on as they arrive, and the rules
 * for pieces, pauses and the cut act on the server's answers.
 */
#include "tests/peers/Relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace peers {

void RelayConnection(TConnection& c, uint16_t port, const TRelayRules& rules, std::atomic<bool>* DeleSeen) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) ::close(server);
    return;
  }
  std::string fromClient;
  bool deleSent = false;
  char buffer[65536];
  // PieceBytes 0 asks for whole reads; a larger value than the buffer is capped at 65536, so recv
  // cannot write past its end.
  const std::size_t piece = rules.PieceBytes ? std::min(rules.PieceBytes, sizeof buffer) : sizeof buffer;
  for (;;) {
    pollfd fds[2] = {{c.Fd(), POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, PeerBoundMs) <= 0 || c.Stopping()) break;
    if (fds[0].revents) {
      const ssize_t n = ::recv(c.Fd(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      // Only the tail can hold the start of a command cut between reads.
      fromClient = fromClient.substr(fromClient.size() > 16 ? fromClient.size() - 16 : 0) +
                   std::string(buffer, static_cast<std::size_t>(n));
      // If one read ends in "DE" and the next starts with "LE 1", the kept tail joins them to
      // "DELE 1" and the command is still found.
      if (fromClient.find("DELE ") != std::string::npos) {
        deleSent = true;
        if (DeleSeen) *DeleSeen = true;
      }
      if (::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (fds[1].revents) {
      const ssize_t n = ::recv(server, buffer, piece, 0);
      if (n <= 0) break;
      if (!c.Send(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
      // Tested after the Send, so the client has this piece of the answer before the connection is
      // cut.
      if (rules.CutAfterFirstDele && deleSent) break;
      // A slow line, not a wait for anything: the pause only paces the bytes.
      if (rules.PauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rules.PauseMs));
    }
  }
  ::close(server);
}

}  // namespace peers
