// Starting TLS on a socket: at connect (implicit TLS) or on a connected
// socket at a clean point of its plain dialogue (STARTTLS, STLS).
#include <mutex>

#include "platform/sockets/Events.h"
#include "platform/sockets/Internal.h"
#include "platform/sockets/TlsTransport.h"

namespace platform {

using namespace sockets_detail;

int WSASetTlsOnConnect(SOCKET s, const TTlsSettings& Tls) {
  TSocketRecord* rec = Find(s);
  if (!rec) return Fail(WSAENOTSOCK);
  TSocketRecord& r = *rec;
  std::lock_guard<std::mutex> lock(r.Mutex);
  if (r.Connected || r.Handshaking) return Fail(WSAEISCONN);
  if (r.Connecting) return Fail(WSAEALREADY);
  if (r.Finished) return Fail(WSAEINVAL);
  r.Transport = MakeTlsTransport(r.Fd, Tls);
  return 0;
}

int WSAStartTls(SOCKET s, const TTlsSettings& Tls) {
  TSocketRecord* rec = Find(s);
  if (!rec) return Fail(WSAENOTSOCK);
  TSocketRecord& r = *rec;
  std::lock_guard<std::mutex> lock(r.Mutex);
  if (r.Handshaking || !r.Transport->Description().empty()) return Fail(WSAEISCONN);
  if (!r.Connected || r.Finished) return Fail(WSAENOTCONN);
  if (r.OutPos < r.OutSize) return Fail(WSAEINVAL);
  // Plain bytes already read past the server's go-ahead were never
  // protected: none of them may pass for what comes through TLS.
  r.In.clear();
  r.InPos = 0;
  r.Transport = MakeTlsTransport(r.Fd, Tls);
  const int error = StartHandshake(r);
  return error ? Fail(error) : 0;
}

std::string WSATlsDescription(SOCKET s) {
  TSocketRecord* rec = Find(s);
  if (!rec) return {};
  std::lock_guard<std::mutex> lock(rec->Mutex);
  return rec->Transport->Description();
}

}  // namespace platform
