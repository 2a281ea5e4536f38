// The one reader of a session's socket.
#include "netferry/network/SessionReader.h"

bool TSessionReader::Receive(platform::SOCKET Socket) {
  if (pos_ < fill_ || closed_ || failure_) return true;
  const int n = platform::recv(Socket, buffer_.get(), static_cast<int>(BlockSize), 0);
  if (n > 0) {
    fill_ = static_cast<std::size_t>(n);
    pos_ = 0;
    return true;
  }
  if (n == 0) {
    closed_ = true;
    return true;
  }
  // Nothing yet; or a failed receive: a connection that brings no more
  // bytes, as a closed one.
  const int error = platform::WSAGetLastError();
  if (error == platform::WSAEWOULDBLOCK) return false;
  failure_ = error;
  return true;
}
