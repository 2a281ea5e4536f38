/*
 * Counts successful start-ups, keeps each thread's last error, translates system errors into
 * WinSock numbers, and reads the host name and dotted addresses. A failing WSACleanup or
 * gethostname passes its error through Fail, which stores it for WSAGetLastError on the same
 * thread, while WSAStartup hands its error back directly and leaves the stored one alone. The
 * start-up count is shared by all threads, and socket() refuses to work while it is zero.
 */
#include "platform/sockets/Sockets.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/sockets/Internal.h"
#include "platform/sockets/TlsTransport.h"

namespace platform {

namespace {

std::atomic<int> startups{0};
std::atomic<int> failStartups{0};
thread_local int tLastError = 0;

}  // namespace

namespace sockets_detail {

// Several system errors share one number: EINPROGRESS joins EAGAIN, so a connect under way reads
// as would-block. An error without an entry becomes WSAEINVAL.
int ErrorFromErrno(int error) {
  switch (error) {
    case EINTR: return WSAEINTR;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EBADF: case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: case EPIPE: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

int Fail(int error) {
  tLastError = error;
  return SOCKET_ERROR;
}

bool Started() { return startups.load() > 0; }

}  // namespace sockets_detail

int WSAStartup(uint16_t VersionRequested, TWSAData& Data) {
  const uint8_t major = VersionRequested & 0xFF;
  // The major version is in the low byte: 0x0101 asks for 1.1 and passes, 0x0001 asks for 1.0 and
  // is refused.
  const uint8_t minor = VersionRequested >> 8;
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  // Consumed one at a time, so concurrent start-ups fail exactly count times.
  int left = failStartups.load();
  // A failed exchange reloads left, so the loop ends with left above zero only when this call took
  // one.
  while (left > 0 && !failStartups.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) return WSASYSNOTREADY;
  Data.Version = MakeWord(1, 1);
  Data.HighVersion = MakeWord(1, 1);
  Data.Description = "Netferry sockets 1.1";
  Data.SystemStatus = "Running";
  Data.MaxSockets = 32767;
  Data.MaxUdpDg = 65467;
  ++startups;
  return 0;
}

int WSACleanup() {
  int count = startups.load();
  // Stops at zero, so a surplus clean-up fails instead of driving the count negative.
  while (count > 0 && !startups.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 0) return sockets_detail::Fail(WSANOTINITIALISED);
  sockets_detail::ReleaseTlsThreadState();
  return 0;
}

int WSAGetLastError() { return tLastError; }

void WSASetLastError(int Error) { tLastError = Error; }

int gethostname(char* Name, int Length) {
  if (!Name || Length <= 0) return sockets_detail::Fail(WSAEFAULT);
  char name[256] = {};
  // The last byte stays zero, so strlen finds an end even in a name the system cut off.
  if (::gethostname(name, sizeof name - 1) != 0) return sockets_detail::Fail(sockets_detail::ErrorFromErrno(errno));
  const std::size_t size = std::strlen(name);
  if (size + 1 > static_cast<std::size_t>(Length)) return sockets_detail::Fail(WSAEFAULT);
  std::memcpy(Name, name, size + 1);
  return 0;
}

bool ParseDottedAddress(std::string_view Text, uint32_t& Address) {
  uint32_t host = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= Text.size() || Text[at] != '.') return false;
      ++at;
    }
    const std::size_t start = at;
    uint32_t value = 0;
    // Three digits at most keep value within 999; in 1234.1.1.1 the 4 then stands where a dot must
    // be, and the parse fails.
    while (at < Text.size() && Text[at] >= '0' && Text[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<uint32_t>(Text[at] - '0');
      ++at;
    }
    if (at == start || value > 255) return false;
    host = (host << 8) | value;
  }
  if (at != Text.size()) return false;
  Address = HostToNetwork32(host);
  return true;
}

uint32_t inet_addr(std::string_view Text) {
  uint32_t address;
  return ParseDottedAddress(Text, address) ? address : WS_INADDR_NONE;
}

namespace testing {

void FailStartups(int Count) { failStartups = Count; }

}  // namespace testing

}  // namespace platform
