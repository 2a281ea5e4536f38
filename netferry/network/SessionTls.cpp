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
  if (s.Tls == TTlsState::Verified) {
    Log(s, Cut("-- " + platform::WSATlsDescription(s.Socket), 255));
    return;
  }
  s.Aborted = true;
  if (s.Tls == TTlsState::Failed) {
    std::string reason = platform::WSATlsDescription(s.Socket);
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
  tls.VerifyName = HostPart(Session.ServerName);
  const std::string ca = Configuration.TlsCaFile;
  if (!ca.empty()) tls.CaFile = platform::files::ResolvePath(ca);
  return tls;
}

bool StartTls(TMailSession& Session) {
  if (Session.Aborted) return false;
  // The command before has gone out: the layer starts TLS at a clean point.
  FlushGathered(Session);
  if (Session.Aborted) return false;
  if (platform::WSAStartTls(Session.Socket, TlsSettings(Session)) != 0) {
    Session.Tls = TTlsState::Failed;
    ReportTls(Session, false);
    return false;
  }
  Session.Tls = TTlsState::Pending;
  Session.LastShownSecond = 0;
  StartStopwatch(Slot(Session));
  const bool timedOut = WaitLoop(Session, {TCountdown::EverySecond, false}, [&] {
    return Session.Tls != TTlsState::Pending || Session.Closed || Session.SocketError ? TPass::Done
                                                                                      : TPass::Waiting;
  });
  ShowCountdown(Session, "");
  // A connection that ended without an outcome failed the handshake too.
  if (Session.Tls == TTlsState::Pending && !timedOut && !Session.Aborted) Session.Tls = TTlsState::Failed;
  ReportTls(Session, timedOut);
  return Session.Tls == TTlsState::Verified && !Session.Aborted;
}
