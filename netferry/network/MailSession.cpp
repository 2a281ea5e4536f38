#include "netferry/network/MailSession.h"


#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/network/SessionInternal.h"
#include "netferry/network/SessionSecret.h"
#include "platform/threads/Mutex.h"
#include "platform/threads/Threads.h"

using namespace session_detail;

namespace {

struct TSide {
  const char* ServiceName;
  uint16_t DefaultPort;
};
constexpr TSide SendSideInfo{"smtp", 25};
constexpr TSide ReceiveSideInfo{"pop3", 110};

platform::TMutex bodiesMutex;
TSessionBody bodies[2];

// A look-up given up before it answered must not answer into a later wait.
void Abandon(TMailSession& s, bool answered) {
  if (!answered && s.AsyncHandle) platform::WSACancelAsyncRequest(s.AsyncHandle);
  s.AsyncHandle = 0;
}

}  // namespace

TMailSession* CreateSession(bool SendSide, TSessionProgress* Progress) {
  auto* s = new TMailSession();
  const TSide& side = SendSide ? SendSideInfo : ReceiveSideInfo;
  s->SendSide = SendSide;
  s->ServiceName = side.ServiceName;
  s->DefaultPort = side.DefaultPort;
  s->Progress = Progress;
  return s;
}

void FreeSession(TMailSession* Session) {
  if (Session) ForgetSessionSecret(*Session);
  delete Session;
}

void SetSessionBody(bool SendSide, TSessionBody Body) {
  platform::TLockGuard lock(bodiesMutex);
  bodies[SendSide ? 0 : 1] = std::move(Body);
}

void InterimBody(TMailSession& Session) {
  ReadReply(Session);
  SendCommand(Session, "QUIT");
  ReadReply(Session);
}

void LookupLocalHost(TMailSession& Session) {
  char name[512] = {};
  if (platform::gethostname(name, sizeof name) == 0) Session.LocalHost = Cut(name, 127);
  if (!Session.LocalHost.empty())
    Log(Session, Cut("-- Local host " + Session.LocalHost, 141));
  else
    Log(Session, "-- No local host");
}

void ResolveServer(TMailSession& Session) {
  Session.ServerName = Cut(Session.SendSide ? Configuration.Host : Configuration.PopServer, 255);
  const std::string host = HostPart(Session.ServerName);
  std::string addressText;
  if (platform::ParseDottedAddress(host, Session.ServerAddress)) {
    addressText = Session.ServerName;
  } else {
    Log(Session, Cut("-> Resolving " + Session.ServerName, 92));
    auto answer = std::make_shared<platform::THostEntry>();
    Session.AsyncHandle =
        platform::WSAAsyncGetHostByName(Session.Window, WM_HOSTRESOLVED, host, answer);
    if (Session.AsyncHandle == 0) {
      // No address: the connection step fails on it.
      Session.ServerAddress = platform::WS_INADDR_NONE;
      return;
    }
    StartStopwatch(Slot(Session));
    const bool timedOut = WaitLoop(Session, {TCountdown::EverySecond, false},
                                   [&] { return Session.HostResolved ? TPass::Done : TPass::Waiting; });
    ShowCountdown(Session, "");
    if (timedOut) Session.Aborted = true;
    if (Session.SocketError) Session.Aborted = true;
    platform::ProcessMessages();
    Abandon(Session, Session.HostResolved);
    // An answer that did not come leaves the buffer empty: 0.0.0.0.
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (Session.HostResolved && !answer->Addresses.empty() && answer->Addresses[0].size() >= 4)
      for (int i = 0; i < 4; ++i) bytes[i] = answer->Addresses[0][i];
    addressText = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) +
                  "." + std::to_string(bytes[3]);
    if (!platform::ParseDottedAddress(addressText, Session.ServerAddress)) Session.Aborted = true;
  }
  Log(Session, Cut("<- Server IP-address: " + addressText, 255));
  if (addressText == "0.0.0.0") {
    Log(Session, "-- Could not resolve hostname, aborting");
    Session.Aborted = true;
  }
}

void ResolveService(TMailSession& Session) {
  // A port of the settings needs no look-up.
  const int32_t configured = Session.SendSide ? Configuration.SmtpPort : Configuration.PopPort;
  if (configured > 0) {
    Session.Port = static_cast<uint16_t>(configured);
    Log(Session, "<- Opening serviceport " + std::to_string(Session.Port));
    return;
  }
  auto answer = std::make_shared<platform::TServiceEntry>();
  Session.AsyncHandle =
      platform::WSAAsyncGetServByName(Session.Window, WM_SERVICERESOLVED, Session.ServiceName, "tcp", answer);
  if (Session.AsyncHandle == 0) {
    Session.Port = Session.DefaultPort;
  } else {
    StartStopwatch(Slot(Session));
    const bool timedOut = WaitLoop(Session, {TCountdown::None, false},
                                   [&] { return Session.ServiceResolved ? TPass::Done : TPass::Waiting; });
    Abandon(Session, Session.ServiceResolved);
    // A failed or slow look-up never stops the connection.
    if (Session.SocketError || timedOut)
      Session.Port = Session.DefaultPort;
    else if (!Session.Aborted)
      Session.Port = platform::NetworkToHost16(answer->Port);
  }
  Log(Session, "<- Opening serviceport " + std::to_string(Session.Port));
}

void OpenSocket(TMailSession& Session) {
  Session.Socket = platform::socket(platform::WS_AF_INET, platform::WS_SOCK_STREAM, 0);
  Log(Session, "<- Socket " + std::to_string(Session.Socket));
}

void ConnectServer(TMailSession& Session) {
  if (Session.Aborted) return;
  platform::TSockAddrIn address;
  address.Port = platform::HostToNetwork16(Session.Port);
  address.Address = Session.ServerAddress;
  Log(Session, "-- Connecting");
  if (platform::WSAAsyncSelect(Session.Socket, Session.Window, WM_SOCKETEVENT, SessionEvents) != 0) {
    Session.Aborted = true;
    return;
  }
  if (Session.ImplicitTls) {
    if (platform::WSASetTlsOnConnect(Session.Socket, TlsSettings(Session)) != 0) {
      Session.Aborted = true;
      Log(Session, "-- TLS failed: " + platform::WSATlsDescription(Session.Socket));
      return;
    }
    Session.Tls = TTlsState::Pending;
  }
  if (platform::connect(Session.Socket, address) == platform::SOCKET_ERROR &&
      platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
    Session.Aborted = true;
    Log(Session, "-- Could not connect");
  }
  Session.LastShownSecond = 0;
  StartStopwatch(Slot(Session));
  // A refused connection brings a connect event with an error, which does
  // not count as connected: the wait runs to its time-out. A failed TLS
  // handshake ends it at once.
  const bool timedOut = WaitLoop(Session, {TCountdown::EverySecond, false}, [&] {
    return Session.Connected || Session.Tls == TTlsState::Failed ? TPass::Done : TPass::Waiting;
  });
  ShowCountdown(Session, "");
  if (timedOut) Session.Aborted = true;
  if (Session.ImplicitTls) ReportTls(Session, timedOut);
}

platform::LRESULT SessionWndProc(TMailSession& Session, uint32_t Msg, platform::WPARAM WParam,
                                 platform::LPARAM LParam) {
  switch (Msg) {
    case WM_HOSTRESOLVED:
    case WM_SERVICERESOLVED:
      (Msg == WM_HOSTRESOLVED ? Session.HostResolved : Session.ServiceResolved) = true;
      Session.LastError = platform::WSAGetReplyError(LParam);
      Session.SocketError = Session.LastError != 0;
      return 0;
    case WM_SOCKETEVENT:
      Session.LastError = platform::WSAGetReplyError(LParam);
      Session.SocketError = Session.LastError != 0;
      // A handshake's outcome comes as a connect event; a refused TCP
      // connection under TLS reports as it does without.
      if (platform::WSAGetReplyLow(LParam) == platform::FD_CONNECT && Session.Tls == TTlsState::Pending) {
        if (Session.LastError == 0) Session.Tls = TTlsState::Verified;
        else if (Session.LastError == platform::WSAECONNABORTED) Session.Tls = TTlsState::Failed;
      }
      if (!Session.SocketError) {
        switch (platform::WSAGetReplyLow(LParam)) {
          case platform::FD_READ: Session.Readable = true; break;
          case platform::FD_WRITE: Session.Writable = true; break;
          case platform::FD_CONNECT: Session.Connected = true; break;
          case platform::FD_CLOSE: Session.Closed = true; break;
          default: break;
        }
      }
      return 0;
    default:
      return platform::DefWindowProc(Session.Window, Msg, WParam, LParam);
  }
}

void RunSession(TMailSession& Session) {
  // The secret first: a password command that fails ends the side before
  // any connection. It is forgotten whatever way the session ends.
  struct TForget {
    TMailSession& S;
    ~TForget() { ForgetSessionSecret(S); }
  } forget{Session};
  if (!TakeSessionSecret(Session)) return;
  if (platform::WSAStartup(platform::MakeWord(1, 1), Session.WinSockInfo) != 0) {
    Log(Session, "-- Invalid WinSock");
    Session.Aborted = true;
    return;
  }
  // Released however the body ends: an exception or a stop of the thread.
  struct TTearDown {
    TMailSession& S;
    ~TTearDown() {
      platform::TNoCancel noCancel;
      Abandon(S, false);
      // What the body handed over reaches the server before the close.
      if (S.Socket != platform::INVALID_SOCKET && !S.Aborted) FlushGathered(S);
      if (S.Socket != platform::INVALID_SOCKET) platform::closesocket(S.Socket);
      S.Socket = platform::INVALID_SOCKET;
      S.WindowObject.reset();
      S.Window = nullptr;
      platform::WSACleanup();
    }
  } tearDown{Session};

  Session.ImplicitTls = (Session.SendSide ? Configuration.SmtpTls : Configuration.PopTls) == TTlsMode::Implicit;
  Session.WindowObject = std::make_unique<platform::TWindow>(
      [&Session](uint32_t msg, platform::WPARAM w, platform::LPARAM l) { return SessionWndProc(Session, msg, w, l); });
  Session.Window = Session.WindowObject->Handle();

  Log(Session, Cut("-- " + Session.WinSockInfo.Description, 255));
  Log(Session, Cut("-- " + Session.WinSockInfo.SystemStatus, 255));

  LookupLocalHost(Session);
  ShowWaiting(Session, true);
  if (!Session.Aborted) ResolveServer(Session);
  if (!Session.Aborted) ResolveService(Session);
  if (!Session.Aborted) OpenSocket(Session);
  if (!Session.Aborted) ConnectServer(Session);
  ShowWaiting(Session, false);

  if (!Session.Aborted) {
    TSessionBody body;
    {
      platform::TLockGuard lock(bodiesMutex);
      body = bodies[Session.SendSide ? 0 : 1];
    }
    if (body)
      body(Session);
    else
      InterimBody(Session);
  }
}

