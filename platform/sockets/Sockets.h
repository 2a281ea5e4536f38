// The WinSock-1.1-shaped socket layer over POSIX sockets: start-up and
// clean-up, asynchronous host and service look-ups answered by window
// messages, socket events posted to a window from the owning thread's own
// pump, and non-blocking TCP connect/send/recv with the WinSock error
// numbers. Sends can be gathered into larger writes (MSG_GATHER). TLS runs
// as a second transport of the same socket, with the same events.
// The functions share their names with the system's (send, recv, socket,
// gethostname...): where the system's headers are visible too, call them
// as platform::send and so on.
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messages/Messages.h"

namespace platform {

using SOCKET = uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
constexpr int SOCKET_ERROR = -1;

// Address family, socket type and protocol by their WinSock numbers. Named
// apart from the system's own macros, so a file may include both.
constexpr int WS_AF_INET = 2;
constexpr int WS_AF_INET6 = 23;
constexpr int WS_SOCK_STREAM = 1;
constexpr int WS_IPPROTO_TCP = 6;
constexpr uint32_t WS_INADDR_NONE = 0xFFFFFFFF;

// Socket events of WSAAsyncSelect.
constexpr long FD_READ = 1;
constexpr long FD_WRITE = 2;
constexpr long FD_CONNECT = 16;
constexpr long FD_CLOSE = 32;

// send flag: the bytes may be held back and gathered with later ones into
// one write of up to SendGatherLimit bytes. They go out at the latest with
// FlushSocket, a send without the flag, a recv, or closesocket.
constexpr int MSG_GATHER = 0x10000;
constexpr std::size_t SendGatherLimit = 64 * 1024;

// Error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

constexpr uint16_t MakeWord(uint8_t low, uint8_t high) { return static_cast<uint16_t>(low | (high << 8)); }

// The start-up record.
struct TWSAData {
  uint16_t Version = 0;
  uint16_t HighVersion = 0;
  std::string Description;   // at most 256 characters
  std::string SystemStatus;  // at most 128 characters
  uint16_t MaxSockets = 0;
  uint16_t MaxUdpDg = 0;
};

// 0, or an error number (WSAVERNOTSUPPORTED for a version below 1.1).
// Every successful start-up is ended by one WSACleanup.
int WSAStartup(uint16_t VersionRequested, TWSAData& Data);
int WSACleanup();

// The calling thread's last error.
int WSAGetLastError();
void WSASetLastError(int Error);

// The lParam of a look-up answer or a socket event: the low word is the
// buffer length or the event, the high word the error number (0 = none).
constexpr LPARAM WSAMakeReply(uint16_t Low, uint16_t Error) {
  return static_cast<LPARAM>(static_cast<uint32_t>(Low) | (static_cast<uint32_t>(Error) << 16));
}
constexpr uint16_t WSAGetReplyLow(LPARAM LParam) { return static_cast<uint16_t>(static_cast<uint32_t>(LParam) & 0xFFFF); }
constexpr uint16_t WSAGetReplyError(LPARAM LParam) {
  return static_cast<uint16_t>((static_cast<uint32_t>(LParam) >> 16) & 0xFFFF);
}

// Asynchronous look-ups. Each runs on a helper thread and, unless
// cancelled first, fills the buffer and then posts Msg to Window with the
// request's handle as wParam and WSAMakeReply(length, error) as lParam. The
// buffer is owned jointly by the request and the caller: a caller that
// gives up may drop its share at once. 0 when the look-up cannot start.
using TAsyncHandle = uintptr_t;

// An address of either family, as a look-up answers it and connect takes
// it. Above this layer an address is shown (AddressText) and handed on,
// nothing more: its family is the layer's business.
struct TNetAddress {
  uint8_t Length = 0;               // bytes used: 4 or 16; 0 for no address
  std::array<uint8_t, 16> Bytes{};  // network byte order
  uint32_t Scope = 0;               // the interface of a link-local IPv6 address
  friend bool operator==(const TNetAddress&, const TNetAddress&) = default;
};

// The address in its usual text form: "192.0.2.1", "2001:db8::1", "::1"
// (an IPv4-mapped IPv6 address as "::ffff:192.0.2.1"); "" for none.
std::string AddressText(const TNetAddress& Address);
// Four decimal numbers joined by dots (as ParseDottedAddress) or an IPv6
// address in any of its text forms, without brackets or a zone.
bool ParseAddress(std::string_view Text, TNetAddress& Address);

// A look-up's answer, bounded as a WinSock answer is by its buffer of
// HostAnswerBytes: the name, the aliases and as many addresses as fit
// when packed as a host entry would be (a 16-byte head; the name and each
// alias with a NUL; a 4-byte pointer per alias and per address, each list
// ended by a null one; each address's bytes). A name of 255 characters
// still leaves room for 37 IPv6 or 93 IPv4 addresses.
constexpr std::size_t HostAnswerBytes = 1024;

struct THostEntry {
  std::string Name;
  std::vector<std::string> Aliases;
  // Every address of the answer, IPv4 and IPv6, each once, in the
  // resolver's order; empty until answered.
  std::vector<TNetAddress> Addresses;
};

struct TServiceEntry {
  std::string Name;
  std::vector<std::string> Aliases;
  uint16_t Port = 0;  // network byte order
  std::string Protocol;
};

TAsyncHandle WSAAsyncGetHostByName(HWND Window, uint32_t Msg, std::string_view Name,
                                   std::shared_ptr<THostEntry> Buffer);
// From the services file of the settings (W32_SERVICES): lines of
// "name port/protocol aliases...", "#" starting a comment.
TAsyncHandle WSAAsyncGetServByName(HWND Window, uint32_t Msg, std::string_view Name, std::string_view Protocol,
                                   std::shared_ptr<TServiceEntry> Buffer);
// After it the request neither writes its buffer nor posts. SOCKET_ERROR
// (WSAEINVAL) when the request has already answered or never existed.
int WSACancelAsyncRequest(TAsyncHandle Handle);

// Sockets. Handles are never reused. A socket is blocking until
// WSAAsyncSelect makes it non-blocking. Family WS_AF_INET or WS_AF_INET6.
SOCKET socket(int Family, int Type, int Protocol);
// A TCP stream socket of the family that connects to Address.
SOCKET SocketFor(const TNetAddress& Address);

struct TSockAddrIn {
  int16_t Family = WS_AF_INET;
  uint16_t Port = 0;     // network byte order
  uint32_t Address = 0;  // network byte order
};

// Non-blocking: SOCKET_ERROR with WSAEWOULDBLOCK, then FD_CONNECT with the
// outcome in its error word (WSAECONNREFUSED for a refused connection).
int connect(SOCKET Socket, const TSockAddrIn& Address);
// The same for an address of either family (the socket's: WSAEAFNOSUPPORT
// otherwise); Port in network byte order. A destination the system cannot
// reach at all (no route, no address of that family here) fails at once
// with WSAENETUNREACH, WSAEHOSTUNREACH or WSAEADDRNOTAVAIL.
int connect(SOCKET Socket, const TNetAddress& Address, uint16_t Port);

// Reports the events of Events (FD_*) to Window as Msg (wParam: the socket)
// from the pumps of the calling thread, which owns the socket from then on
// (its recv, send and closesocket belong on that thread too). One-shot:
// FD_READ when data waits and no FD_READ is outstanding, again after a
// recv that leaves data behind; FD_WRITE once the socket can send and again
// after a send hit would-block; FD_CONNECT once; FD_CLOSE once, after the
// last byte the peer sent has been received (at once, with WSAECONNRESET,
// after a reset). Once the peer has closed the socket is no longer polled.
// A closesocket on another thread than the owner reports FD_CLOSE with
// WSAENOTSOCK to the owner, so no wait of its stays blocked on the socket.
// Events 0 stops the reports.
int WSAAsyncSelect(SOCKET Socket, HWND Window, uint32_t Msg, long Events);

// Never raises SIGPIPE. Returns the count taken (all of it with MSG_GATHER
// while the gathered bytes fit) or SOCKET_ERROR.
int send(SOCKET Socket, const char* Buffer, int Length, int Flags);
// send for several buffers in order, as if they were one.
struct TSendBuffer {
  const char* Data = nullptr;
  int Length = 0;
};
int SendBuffers(SOCKET Socket, const TSendBuffer* Buffers, int Count, int Flags);
// Sends what MSG_GATHER held back: 0 when all of it went, SOCKET_ERROR with
// WSAEWOULDBLOCK when some is left (FD_WRITE follows), or another error.
int FlushSocket(SOCKET Socket);
// Bytes held back by MSG_GATHER and not yet sent (on a TLS socket also the
// records that the system has not yet taken).
std::size_t PendingSendBytes(SOCKET Socket);
// Flushes gathered bytes first. 0 once the peer has closed. No flags are
// supported; Flags is ignored.
int recv(SOCKET Socket, char* Buffer, int Length, int Flags);
// As recv, but stops after the first LF, so that the bytes after a line
// stay in the socket for the next receive.
int RecvLine(SOCKET Socket, char* Buffer, int Length);
// Sends what is still gathered as far as the socket takes it, then closes.
int closesocket(SOCKET Socket);

// TLS on a socket. VerifyName is the host name or the IPv4 or IPv6 address
// the server's certificate must name (a name only in a subjectAltName
// entry, never in the subject's CN; an address only in an IP entry);
// CaFile an extra PEM file of authorities trusted besides the system's
// store ("" for none). TLS 1.3 as OpenSSL offers it, or TLS 1.2 with a
// forward-secret AEAD suite (ECDHE with AES-GCM or ChaCha20-Poly1305),
// nothing else. One TLS context a process, with the system's store loaded
// once, serves every socket (one more for each extra CA file in use, made
// again when the file changes).
struct TTlsSettings {
  std::string VerifyName;
  std::string CaFile;
};
// Implicit TLS: call after socket() and before connect(). The socket's
// FD_CONNECT event is posted once the handshake is done and verified, or
// with an error in its high word (WSAECONNABORTED) when TCP connected but
// TLS failed; a refused TCP connection reports as before. 0 or SOCKET_ERROR.
int WSASetTlsOnConnect(SOCKET s, const TTlsSettings& Tls);
// STARTTLS / STLS: starts TLS on a connected socket whose plain dialogue is
// at a clean point (nothing gathered). Its outcome is posted as an FD_CONNECT
// event like a connect (high word 0: done and verified; WSAECONNABORTED:
// failed). 0 or SOCKET_ERROR.
int WSAStartTls(SOCKET s, const TTlsSettings& Tls);
// For another TLS client of the process (the HTTPS requests): gives its
// OpenSSL context (an SSL_CTX*, passed untyped so that no caller sees
// OpenSSL) the same rules as every socket: the shared store with the CA
// file, the least version and suites, the name check. False with the
// reason when it cannot.
bool ShapeTlsContext(void* SslContext, const TTlsSettings& Tls, std::string& Failure);
// One line about the socket's TLS: after a handshake
// "TLS 1.3 (TLS_AES_256_GCM_SHA384), certificate of mail.example.org verified";
// after a failure the reason ("certificate verify failed (self-signed
// certificate)", "connection closed during the handshake", ...). Empty for a
// socket without TLS.
std::string WSATlsDescription(SOCKET s);

int gethostname(char* Name, int Length);

// The error number in words, as a log line gives a reason: "connection
// refused", "network unreachable", ...; "error N" for a number without.
std::string WSAErrorText(int Error);

// Four decimal numbers of 0..255 joined by dots, nothing else; the address
// in network byte order.
bool ParseDottedAddress(std::string_view Text, uint32_t& Address);
// ParseDottedAddress, or WS_INADDR_NONE.
uint32_t inet_addr(std::string_view Text);

constexpr uint16_t HostToNetwork16(uint16_t Value) {
  if constexpr (std::endian::native == std::endian::big) return Value;
  return static_cast<uint16_t>((Value >> 8) | (Value << 8));
}
constexpr uint16_t NetworkToHost16(uint16_t Value) { return HostToNetwork16(Value); }
constexpr uint32_t HostToNetwork32(uint32_t Value) {
  if constexpr (std::endian::native == std::endian::big) return Value;
  return ((Value & 0xFF) << 24) | ((Value & 0xFF00) << 8) | ((Value >> 8) & 0xFF00) | (Value >> 24);
}
constexpr uint32_t NetworkToHost32(uint32_t Value) { return HostToNetwork32(Value); }

namespace testing {
// Fault seam: the next count start-ups fail with WSASYSNOTREADY.
void FailStartups(int Count);
// While held, look-ups started do not answer until released.
void HoldLookups(bool Hold);
// Helper threads running look-ups now (at most 4).
int LookupThreads();
// How often the layer has loaded the system's certificate store.
int TlsStoreLoads();
}  // namespace testing

}  // namespace platform
