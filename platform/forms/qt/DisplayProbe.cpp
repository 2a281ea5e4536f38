/*
 * Finds out whether an X or Wayland server answers by talking to its socket directly.
 * ChooseQtPlatform reads the environment and calls the two reachability checks. The X check parses
 * the display name, connects by path, abstract name or TCP, looks up a cookie and sends the setup
 * request; the Wayland check is satisfied by a connection. Sockets are non-blocking and each wait
 * on one is limited by TimeoutMs, so a check that makes several attempts can take several
 * timeouts.
 */
#include "platform/forms/qt/DisplayProbe.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace platform::forms {

namespace {

// Closes its descriptor at the end of the scope. Copying is disabled because two owners would
// close the same number twice, and the second close could hit an unrelated file.
class TSocket {
 public:
  explicit TSocket(int fd = -1) : fd_(fd) {}
  ~TSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// True only when a requested event arrived; a timeout or a poll error gives false. A signal
// restarts the wait with the full timeout.
bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (p.revents & events) != 0;
  }
}

// A non-blocking connect bounded in time: a server that is gone must not
// hold up the start of an unattended run.
bool ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
  if (::connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  if (!WaitFor(fd, POLLOUT, timeoutMs)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  // A socket becomes writable when a pending connect ends, whether well or badly. SO_ERROR tells
  // which: a refused connection leaves ECONNREFUSED here.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Non-blocking mode lets connect return at once so that poll can limit the wait. Close-on-exec
// keeps the descriptor out of programs started later.
int NewSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// path may start with a NUL: an abstract socket name.
std::optional<int> ConnectUnix(const std::string& path, int timeoutMs) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() > sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = NewSocket(AF_UNIX);
  if (fd < 0) return std::nullopt;
  // The length is counted from the string, not up to a NUL, because an abstract name begins with
  // one and all its bytes are significant. For display 0 that name is 18 bytes: the NUL, 14 for
  // the directory and 3 for "/X0".
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (!ConnectWithin(fd, reinterpret_cast<const sockaddr*>(&address), length, timeoutMs)) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

struct TX11Address {
  bool Local = true;        // a socket on this machine
  std::string SocketPath;   // a path given in DISPLAY itself
  std::string Host;
  int Number = 0;
};

// Splits a display name into where to connect and which number: "localhost:10.0" gives Host
// "localhost", Local false and Number 10. The screen after the dot is dropped. Nothing is returned
// when the colon or the number is missing or malformed.
std::optional<TX11Address> ParseDisplay(std::string_view display) {
  TX11Address result;
  std::string_view protocol;
  // A leading slash means a socket path, so only a slash further on separates a protocol from the
  // host.
  if (const std::size_t slash = display.find('/'); slash != std::string_view::npos && display.front() != '/') {
    protocol = display.substr(0, slash);
    display.remove_prefix(slash + 1);
  }
  // Searching from the end keeps colons inside the host: "::1:0" gives host "::1" and number 0.
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = display.substr(0, colon);
  std::string_view rest = display.substr(colon + 1);
  if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
  // Five digits at most keep the value within 99999, so atoi cannot overflow.
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  result.Number = std::atoi(std::string(rest).c_str());
  if (!host.empty() && host.front() == '/') {
    // The number is part of the socket's file name, so it is put back after the path; a screen
    // suffix is not.
    result.SocketPath = std::string(host) + ":" + std::string(rest);
  } else if (!(host.empty() || host == "unix" || protocol == "unix")) {
    result.Local = false;
    result.Host = std::string(host);
  }
  return result;
}

// ---- The authority file ------------------------------------------------------

constexpr uint16_t FamilyInternet = 0;
// Entries of this family are matched by host name, not by a network address.
constexpr uint16_t FamilyLocal = 256;
constexpr uint16_t FamilyWild = 65535;
const std::string CookieName = "MIT-MAGIC-COOKIE-1";

struct TCookie {
  std::string Name;
  std::string Data;
};

// A variable that is set but empty counts as unset, and the next choice is tried.
std::string AuthorityPath(const TDisplayProbe& probe) {
  if (!probe.XAuthorityFile.empty()) return probe.XAuthorityFile;
  if (const char* file = std::getenv("XAUTHORITY"); file && *file) return file;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.Xauthority";
  return std::string();
}

// A missing or unreadable file gives an empty string, which FindCookie treats as holding no
// cookie.
std::string ReadSmallFile(const std::string& path) {
  std::string all;
  if (path.empty()) return all;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return all;
  char buffer[4096];
  ssize_t got;
  // The 1 MiB limit is tested before each read, so the result can exceed it by less than one
  // buffer. An interrupted read is repeated; end of file or another error ends the loop.
  while (all.size() < (1u << 20) && ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
    if (got > 0) all.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return all;
}

// The first cookie of the file for this display, matched the way X clients
// match it: same family and address (or a wildcard entry), same display
// number (or none given).
std::optional<TCookie> FindCookie(const TDisplayProbe& probe, uint16_t family, const std::string& address,
                                  int number) {
  const std::string file = ReadSmallFile(AuthorityPath(probe));
  const std::string wantedNumber = std::to_string(number);
  std::size_t at = 0;
  // Numbers in the file are high byte first: 01 00 reads as 256. The casts to unsigned char stop
  // bytes above 127 from being sign-extended.
  auto word = [&](uint16_t& value) {
    if (at + 2 > file.size()) return false;
    value = static_cast<uint16_t>((static_cast<unsigned char>(file[at]) << 8) | static_cast<unsigned char>(file[at + 1]));
    at += 2;
    return true;
  };
  // Reads a 16-bit length and that many bytes, or fails if they would run past the end of the
  // file.
  auto text = [&](std::string& value) {
    uint16_t length;
    if (!word(length) || at + length > file.size()) return false;
    value.assign(file, at, length);
    at += length;
    return true;
  };
  for (;;) {
    uint16_t entryFamily;
    std::string entryAddress, entryNumber, name, data;
    // All five fields are read in file order even for an entry that will not match, because that
    // is what moves the position to the next entry. The end of the file, or a truncated entry,
    // ends the search.
    if (!word(entryFamily) || !text(entryAddress) || !text(entryNumber) || !text(name) || !text(data))
      return std::nullopt;
    const bool addressMatches = entryFamily == FamilyWild || (entryFamily == family && entryAddress == address);
    const bool numberMatches = entryNumber.empty() || entryNumber == wantedNumber;
    if (addressMatches && numberMatches && name == CookieName) return TCookie{name, data};
  }
}

std::string HostName() {
  char name[256] = {};
  // The last byte is kept out of the call and stays zero, so even a shortened name is terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

// ---- The connection setup ----------------------------------------------------

void AppendPadded(std::string& out, const std::string& bytes) {
  out += bytes;
  // The outer remainder makes a length that is already a multiple of four add nothing instead of
  // four bytes. The 18-byte cookie name gets two.
  out.append((4 - bytes.size() % 4) % 4, '\0');
}

bool WriteAll(int fd, const std::string& bytes, int timeoutMs) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE could end the program. A partial send only advances the count.
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, timeoutMs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Sends the setup request (little-endian, protocol 11.0) and reads the
// first byte of the answer: 1 is success, 0 failed, 2 asks for more
// authentication, which Qt's client does not offer either.
bool X11SetupAccepted(int fd, const std::optional<TCookie>& cookie, int timeoutMs) {
  const std::string name = cookie ? cookie->Name : std::string();
  const std::string data = cookie ? cookie->Data : std::string();
  std::string request;
  // This letter announces little-endian numbers, so card16 must write the low byte first.
  request += 'l';
  request += '\0';
  auto card16 = [&](uint16_t value) {
    request += static_cast<char>(value & 0xFF);
    request += static_cast<char>(value >> 8);
  };
  card16(11);
  card16(0);
  // The lengths are those before padding: 18 is sent for the cookie name although 20 bytes follow.
  // Without a cookie both are 0 and the request is just its 12-byte header.
  card16(static_cast<uint16_t>(name.size()));
  card16(static_cast<uint16_t>(data.size()));
  card16(0);
  AppendPadded(request, name);
  AppendPadded(request, data);
  if (!WriteAll(fd, request, timeoutMs)) return false;
  for (;;) {
    if (!WaitFor(fd, POLLIN, timeoutMs)) return false;
    char status;
    const ssize_t got = ::recv(fd, &status, 1, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got == 1 && status == 1;
  }
}

// Tries the host's addresses in order and keeps the first that connects. family and address are
// set only then, to what FindCookie must look for; otherwise the caller's values stay.
std::optional<int> ConnectTcp(const std::string& host, int port, int timeoutMs, uint16_t& family,
                              std::string& address) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<int> result;
  for (addrinfo* a = found; a && !result; a = a->ai_next) {
    const int fd = NewSocket(a->ai_family);
    if (fd < 0) continue;
    if (!ConnectWithin(fd, a->ai_addr, a->ai_addrlen, timeoutMs)) {
      ::close(fd);
      continue;
    }
    result = fd;
    // A connection to this machine carries the cookie of the local entry.
    family = FamilyLocal;
    address = HostName();
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      const uint32_t ip = ntohl(in->sin_addr.s_addr);
      if ((ip >> 24) != 127) {
        family = FamilyInternet;
        // The bytes are copied in network order, the order in which the authority file holds them.
        address.assign(reinterpret_cast<const char*>(&in->sin_addr.s_addr), 4);
      }
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
        family = 6;  // FamilyInternet6
        address.assign(reinterpret_cast<const char*>(in6->sin6_addr.s6_addr), 16);
      }
    }
  }
  ::freeaddrinfo(found);
  return result;
}

bool NamePresent(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

bool X11DisplayReachable(std::string_view display, const TDisplayProbe& probe) {
  const std::optional<TX11Address> parsed = ParseDisplay(display);
  if (!parsed) return false;
  uint16_t family = FamilyLocal;
  std::string address = HostName();
  std::optional<int> fd;
  if (!parsed->SocketPath.empty()) {
    fd = ConnectUnix(parsed->SocketPath, probe.TimeoutMs);
  } else if (parsed->Local) {
    const std::string name = "/X" + std::to_string(parsed->Number);
    // The NUL is added as a one-character string because a literal beginning with it would convert
    // to an empty string. The socket file is tried only if this connection fails.
    if (probe.X11AbstractSockets) fd = ConnectUnix(std::string(1, '\0') + "/tmp/.X11-unix" + name, probe.TimeoutMs);
    if (!fd) fd = ConnectUnix(probe.X11SocketDir + name, probe.TimeoutMs);
  } else {
    // Display 10 means port 6010 with the default base. This call can replace family and address,
    // so it must come before the cookie lookup.
    fd = ConnectTcp(parsed->Host, probe.X11TcpPortBase + parsed->Number, probe.TimeoutMs, family, address);
  }
  if (!fd) return false;
  TSocket socket(*fd);
  return X11SetupAccepted(socket.Fd(), FindCookie(probe, family, address, parsed->Number), probe.TimeoutMs);
}

bool WaylandDisplayReachable(std::string_view display, std::string_view runtimeDir, const TDisplayProbe& probe) {
  if (display.empty()) return false;
  std::string path;
  if (display.front() == '/') {
    path = std::string(display);
  } else {
    if (runtimeDir.empty()) return false;
    path = std::string(runtimeDir) + "/" + std::string(display);
  }
  const std::optional<int> fd = ConnectUnix(path, probe.TimeoutMs);
  if (!fd) return false;
  TSocket socket(*fd);
  return true;
}

TPlatformChoice ChooseQtPlatform(const TDisplayProbe& probe) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  // The presence test must come first: display is null when the variable is unset, and a
  // string_view cannot be built from null.
  auto x11 = [&] { return NamePresent("DISPLAY") && X11DisplayReachable(display, probe); };
  auto waylandUp = [&] {
    return NamePresent("WAYLAND_DISPLAY") && WaylandDisplayReachable(wayland, runtimeDir ? runtimeDir : "", probe);
  };

  // Once this variable is set it decides alone: if no entry in its list is usable the result is
  // unusable, even if DISPLAY would work.
  if (const char* requested = std::getenv("QT_QPA_PLATFORM"); requested && *requested) {
    // A list ("wayland;xcb") is tried in order by Qt until one starts.
    std::string_view list = requested;
    while (!list.empty()) {
      const std::size_t end = list.find(';');
      const std::string_view entry = list.substr(0, end);
      list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
      // Options after a colon are cut off before comparing, and case is ignored.
      const std::string name = Lower(entry.substr(0, entry.find(':')));
      if (name == "offscreen" || name == "minimal" || name == "minimalegl" || name == "vnc" || name == "linuxfb" ||
          name == "eglfs" || name == "vkkhrdisplay")
        return {true, ""};
      if (name == "xcb" && x11()) return {true, ""};
      // A prefix match, so variants such as "wayland-egl" count too.
      if (name.rfind("wayland", 0) == 0 && waylandUp()) return {true, ""};
    }
    return {};
  }

  const bool x11Up = x11();
  const bool waylandUsable = probe.QtWaylandAvailable && waylandUp();
  // With both servers up the choice is left to Qt. With one up, its platform is named so that Qt
  // does not pick the other.
  if (x11Up && waylandUsable) return {true, ""};
  if (x11Up) return {true, "xcb"};
  if (waylandUsable) return {true, "wayland"};
  return {};
}

}  // namespace platform::forms
