// Server reply lines as the connection layer reads them: a loopback server
// sends the input (and two reply ends) and closes; the session reads two
// replies and a line.
// Every read ends (at the close at the latest) and a line is at most 255
// characters without a NUL or a trailing CR or LF.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "fuzz/FuzzHarness.h"
#include "netferry/config/Configuration.h"
#include "netferry/network/MailSession.h"
#include "platform/runtime/Settings.h"

namespace {

int Listener(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    __builtin_trap();
  port = ntohs(address.sin_port);
  return fd;
}

void Serve(int listener, std::string_view bytes) {
  const int c = ::accept(listener, nullptr, nullptr);
  if (c < 0) return;
  while (!bytes.empty()) {
    const ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(c, SHUT_WR);
  char drain[4096];
  while (::recv(c, drain, sizeof drain, 0) > 0) {
  }
  ::close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const int listener = [] {
    uint16_t port = 0;
    const int fd = Listener(port);
    const std::string services = fuzz::Folder() + "/services";
    fuzz::WriteFile(services, "smtp " + std::to_string(port) + "/tcp\n");
    platform::Settings().Services = services;
    Configuration.Host = "127.0.0.1";
    Configuration.NetTimeout = 2;
    return fd;
  }();
  // Ends that let each read of the body finish without waiting for the
  // time-out, whatever the input left open.
  const std::string bytes = std::string(reinterpret_cast<const char*>(data), size) + "\r\n250 end\r\n250 end\r\nlast\r\n";
  std::thread server([&] { Serve(listener, bytes); });
  TMailSession* session = CreateSession(TSide::Send);
  RunSession(*session, [](TMailSession& s) {
    ReadReply(s);
    ReadReply(s);
    std::string line = "unread";
    ReadLine(s, line);
    fuzz::Check(line.size() <= 255 && line.find('\0') == std::string::npos);
    fuzz::Check(line.empty() || (line.back() != '\r' && line.back() != '\n') || line == "unread");
  });
  FreeSession(session);
  server.join();
  return 0;
}
