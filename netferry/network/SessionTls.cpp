// TLS of a session: the certificate check it asks for, the upgrade of a
// connected plain dialogue (STARTTLS, STLS), and the line after each
// handshake. The handshake itself and its verification are the socket
// layer's.
#include "netferry/config/Configuration.h"
#include "netferry/core/Helpers.h"
#include "netferry/network/MailSession.h"
#include "netferry/network/SessionInternal.h"
#include "platform/files/Files.h"

namespace session_detail {

void ReportTls(TMailSession& s, bool timedOut) {
  TSessionConnection& c = Conn(s);
  if (c.Tls == TTlsState::Verified) {
    Log(s, Cut("-- " + platform::WSATlsDescription(c.Socket), 255));
    return;
  }
  s.Abort("TLS failed");
  if (c.Tls == TTlsState::Failed) {
    std::string reason = platform::WSATlsDescription(c.Socket);
    if (reason.empty()) reason = "connection closed during the handshake";
    Log(s, Cut("-- TLS failed: " + reason, 255));
  } else if (timedOut) {
    Log(s, "-- TLS failed: no handshake within NETTIMEOUT");
  }
}

}  // namespace session_detail

using namespace session_detail;

platform::TTlsSettings TlsSettings(const TMailSession& Session) {
  platform::TTlsSettings tls;
  tls.VerifyName = HostPart(Session.Connection().ServerName);
  const std::string ca = Configuration.TlsCaFile;
  if (!ca.empty()) tls.CaFile = platform::files::ResolvePath(ca);
  return tls;
}

bool StartTls(TMailSession& Session) {
  if (Session.Aborted()) return false;
  TSessionConnection& c = Conn(Session);
  // The command before has gone out: the layer starts TLS at a clean point.
  FlushGathered(Session);
  if (Session.Aborted()) return false;
  // What came in the clear after the server's go-ahead is no part of the
  // protected dialogue: it goes, as the socket layer drops its own.
  c.Reader.Drop();
  if (platform::WSAStartTls(c.Socket, TlsSettings(Session)) != 0) {
    c.Tls = TTlsState::Failed;
    ReportTls(Session, false);
    return false;
  }
  c.Tls = TTlsState::Pending;
  StartWait(Session);
  const bool timedOut = WaitLoop(Session, {TCountdown::EverySecond, false}, [&] {
    return c.Tls != TTlsState::Pending || c.Closed || c.SocketError ? TPass::Done : TPass::Waiting;
  });
  ShowCountdown(Session, "");
  // A connection that ended without an outcome failed the handshake too.
  if (c.Tls == TTlsState::Pending && !timedOut && !Session.Aborted()) c.Tls = TTlsState::Failed;
  ReportTls(Session, timedOut);
  return c.Tls == TTlsState::Verified && !Session.Aborted();
}
