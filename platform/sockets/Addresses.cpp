// Addresses of both families as text, and the error numbers in words.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/sockets/Sockets.h"

namespace platform {

// The length alone picks the family: 4 bytes print as IPv4, 16 as IPv6, and an unset or odd length
// gives an empty string. Scope is left out of the text.
std::string AddressText(const TNetAddress& Address) {
  if (Address.Length != 4 && Address.Length != 16) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(Address.Length == 4 ? AF_INET : AF_INET6, Address.Bytes.data(), text, sizeof text)) return {};
  return text;
}

// Tries dotted IPv4 first, then IPv6. The result is built in a local record, so Address keeps its
// old value when false is returned.
bool ParseAddress(std::string_view Text, TNetAddress& Address) {
  TNetAddress parsed;
  uint32_t v4 = 0;
  if (ParseDottedAddress(Text, v4)) {
    parsed.Length = 4;
    std::memcpy(parsed.Bytes.data(), &v4, 4);
  } else {
    // inet_pton takes exactly the IPv6 text forms (no brackets, no zone).
    if (Text.empty() || Text.size() >= INET6_ADDRSTRLEN) return false;
    // A string_view need not end in a NUL, which inet_pton relies on.
    const std::string text(Text);
    // inet_pton would stop at an embedded NUL and accept "::1" followed by NUL and junk as "::1".
    if (text.find('\0') != std::string::npos) return false;
    in6_addr in6;
    if (inet_pton(AF_INET6, text.c_str(), &in6) != 1) return false;
    parsed.Length = 16;
    std::memcpy(parsed.Bytes.data(), &in6, 16);
  }
  Address = parsed;
  return true;
}

// Numbers without a phrase here keep their value in the text: 0 gives "error 0".
std::string WSAErrorText(int Error) {
  switch (Error) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAENETUNREACH: return "network unreachable";
    case WSAEHOSTUNREACH: return "host unreachable";
    case WSAEHOSTDOWN: return "host down";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAECONNRESET: return "connection reset";
    case WSAECONNABORTED: return "connection aborted";
    case WSAEADDRNOTAVAIL: return "address not available";
    case WSAEAFNOSUPPORT: return "address family not supported";
    case WSAENETDOWN: return "network down";
    case WSAEACCES: return "permission denied";
    case WSAENOBUFS: return "no buffer space";
    case WSAEMFILE: return "too many open sockets";
    case WSAENOTSOCK: return "not a socket";
    default: return "error " + std::to_string(Error);
  }
}

}  // namespace platform
