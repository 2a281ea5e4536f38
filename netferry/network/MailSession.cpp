#include "netferry/network/MailSession.h"

#include <cstring>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/network/SessionInternal.h"
#include "netferry/network/SessionSecret.h"
#include "platform/threads/Threads.h"

using namespace session_detail;

namespace {


// A look-up given up before it answered must not answer into a later wait.
void Abandon(TSessionConnection& c, bool answered) {
  if (!answered && c.AsyncHandle) platform::WSACancelAsyncRequest(c.AsyncHandle);
  c.AsyncHandle = 0;
}

}  // namespace

TMailSession* CreateSession(TSide Side, TSessionProgress* Progress) { return new TMailSession(Side, Progress); }

void FreeSession(TMailSession* Session) {
  if (Session) ForgetSessionSecret(*Session);
  delete Session;
}

void LookupLocalHost(TMailSession& Session) {
  TSessionConnection& c = Conn(Session);
  char name[512] = {};
  if (platform::gethostname(name, sizeof name) == 0) c.LocalHost = Cut(name, 127);
  if (!c.LocalHost.empty())
    Log(Session, Cut("-- Local host " + c.LocalHost, 141));
  else
    Log(Session, "-- No local host");
}

namespace {

// The address tried now as the record keeps it (ServerAddress: its IPv4 form).
void SetAddress(TSessionConnection& c, std::size_t index) {
  c.AddressIndex = index;
  c.ServerAddress = 0;
  if (index < c.Addresses.size() && c.Addresses[index].Length == 4)
    std::memcpy(&c.ServerAddress, c.Addresses[index].Bytes.data(), 4);
}

}  // namespace

void ResolveServer(TMailSession& Session) {
  TSessionConnection& c = Conn(Session);
  c.ServerName = Cut(Session.SendSide() ? Configuration.Host : Configuration.PopServer, 255);
  const std::string host = HostPart(c.ServerName);
  std::string addressText;
  platform::TNetAddress literal;
  c.Addresses.clear();
  if (platform::ParseAddress(host, literal)) {
    // An address of the setting needs no look-up and is shown as written.
    c.Addresses.push_back(literal);
    addressText = c.ServerName;
  } else {
    Log(Session, Cut("-> Resolving " + c.ServerName, 92));
    auto answer = std::make_shared<platform::THostEntry>();
    c.AsyncHandle = platform::WSAAsyncGetHostByName(c.Window, WM_HOSTRESOLVED, host, answer);
    if (c.AsyncHandle == 0) {
      // No address: the connection step fails on the one that is none.
      platform::ParseAddress("255.255.255.255", literal);
      c.Addresses.push_back(literal);
      SetAddress(c, 0);
      return;
    }
    StartWait(Session);
    const bool timedOut = WaitLoop(Session, {TCountdown::EverySecond, false},
                                   [&] { return c.HostResolved ? TPass::Done : TPass::Waiting; });
    ShowCountdown(Session, "");
    if (timedOut) Session.Abort("time-out");
    if (c.SocketError) Session.Abort("host look-up failed");
    platform::ProcessMessages();
    Abandon(c, c.HostResolved);
    // An answer that did not come leaves no address: 0.0.0.0.
    if (c.HostResolved && !c.SocketError) c.Addresses = answer->Addresses;
    addressText = c.Addresses.empty() ? "0.0.0.0" : platform::AddressText(c.Addresses.front());
  }
  SetAddress(c, 0);
  Log(Session, Cut("<- Server IP-address: " + addressText, 255));
  if (c.Addresses.empty()) {
    Log(Session, "-- Could not resolve hostname, aborting");
    Session.Abort("no address");
  }
}

void ResolveService(TMailSession& Session) {
  TSessionConnection& c = Conn(Session);
  // A port of the settings needs no look-up.
  const int32_t configured = Session.SendSide() ? Configuration.SmtpPort : Configuration.PopPort;
  if (configured > 0) {
    c.Port = static_cast<uint16_t>(configured);
    Log(Session, "<- Opening serviceport " + std::to_string(c.Port));
    return;
  }
  auto answer = std::make_shared<platform::TServiceEntry>();
  c.AsyncHandle = platform::WSAAsyncGetServByName(c.Window, WM_SERVICERESOLVED, c.ServiceName, "tcp", answer);
  if (c.AsyncHandle == 0) {
    c.Port = c.DefaultPort;
  } else {
    StartWait(Session);
    const bool timedOut = WaitLoop(Session, {TCountdown::None, false},
                                   [&] { return c.ServiceResolved ? TPass::Done : TPass::Waiting; });
    Abandon(c, c.ServiceResolved);
    // A failed or slow look-up never stops the connection.
    if (c.SocketError || timedOut)
      c.Port = c.DefaultPort;
    else if (!Session.Aborted())
      c.Port = platform::NetworkToHost16(answer->Port);
  }
  Log(Session, "<- Opening serviceport " + std::to_string(c.Port));
}

void OpenSocket(TMailSession& Session) {
  TSessionConnection& c = Conn(Session);
  c.Socket = c.AddressIndex < c.Addresses.size() ? platform::SocketFor(c.Addresses[c.AddressIndex])
                                                 : platform::INVALID_SOCKET;
  Log(Session, "<- Socket " + std::to_string(c.Socket));
}

namespace {

enum class TAttempt { Connected, Failed, Ended };

// One connect to the address tried now. Failed: this address did not
// answer (refused, unreachable, no answer in time; its line logged unless
// it was a silent time-out of the last address). Ended: the side is over
// (a stop request, a failed TLS handshake, events that cannot be had).
TAttempt ConnectAttempt(TMailSession& Session, bool last) {
  TSessionConnection& c = Conn(Session);
  Log(Session, "-- Connecting");
  if (platform::WSAAsyncSelect(c.Socket, c.Window, WM_SOCKETEVENT, SessionEvents) != 0) {
    Session.Abort("no socket events");
    return TAttempt::Ended;
  }
  c.Connected = false;
  c.ConnectError = 0;
  if (c.ImplicitTls) {
    if (platform::WSASetTlsOnConnect(c.Socket, TlsSettings(Session)) != 0) {
      Session.Abort("TLS failed");
      Log(Session, "-- TLS failed: " + platform::WSATlsDescription(c.Socket));
      return TAttempt::Ended;
    }
    c.Tls = TTlsState::Pending;
  }
  auto couldNot = [&](int error) {
    Log(Session, "-- Could not connect (" + platform::WSAErrorText(error) + ")");
    return TAttempt::Failed;
  };
  if (platform::connect(c.Socket, c.Addresses[c.AddressIndex], platform::HostToNetwork16(c.Port)) ==
          platform::SOCKET_ERROR &&
      platform::WSAGetLastError() != platform::WSAEWOULDBLOCK)
    return couldNot(platform::WSAGetLastError());
  StartWait(Session);
  // A refused connection is over as soon as its connect event says so, and
  // so is a failed TLS handshake.
  const bool timedOut = WaitLoop(Session, {TCountdown::EverySecond, false}, [&] {
    return c.Connected || c.ConnectError != 0 || c.Tls == TTlsState::Failed ? TPass::Done : TPass::Waiting;
  });
  ShowCountdown(Session, "");
  if (Session.Aborted()) return TAttempt::Ended;
  if (c.ConnectError != 0) return couldNot(c.ConnectError);
  if (timedOut) {
    // The last address given up is the side's time-out, reported as before.
    if (last) {
      Session.Abort("time-out");
      if (c.ImplicitTls) ReportTls(Session, true);
      return TAttempt::Ended;
    }
    return couldNot(platform::WSAETIMEDOUT);
  }
  if (c.ImplicitTls) {
    ReportTls(Session, false);
    if (Session.Aborted()) return TAttempt::Ended;
  }
  return TAttempt::Connected;
}

}  // namespace

void ConnectServer(TMailSession& Session) {
  if (Session.Aborted()) return;
  TSessionConnection& c = Conn(Session);
  for (;;) {
    const bool last = c.AddressIndex + 1 >= c.Addresses.size();
    switch (ConnectAttempt(Session, last)) {
      case TAttempt::Connected:
      case TAttempt::Ended:
        return;
      case TAttempt::Failed:
        break;
    }
    if (last) {
      Session.Abort("could not connect");
      return;
    }
    // The next address, on a socket of its own.
    platform::closesocket(c.Socket);
    c.Socket = platform::INVALID_SOCKET;
    c.Tls = TTlsState::None;
    c.SocketError = false;
    SetAddress(c, c.AddressIndex + 1);
    Log(Session, Cut("<- Server IP-address: " + platform::AddressText(c.Addresses[c.AddressIndex]), 255));
    OpenSocket(Session);
  }
}

platform::LRESULT SessionWndProc(TMailSession& Session, uint32_t Msg, platform::WPARAM WParam,
                                 platform::LPARAM LParam) {
  TSessionConnection& c = Conn(Session);
  switch (Msg) {
    case WM_HOSTRESOLVED:
    case WM_SERVICERESOLVED:
      (Msg == WM_HOSTRESOLVED ? c.HostResolved : c.ServiceResolved) = true;
      c.LastError = platform::WSAGetReplyError(LParam);
      c.SocketError = c.LastError != 0;
      return 0;
    case WM_SOCKETEVENT:
      // News of a socket given up for the next address is no news of this one.
      if (static_cast<platform::SOCKET>(WParam) != c.Socket) return 0;
      c.LastError = platform::WSAGetReplyError(LParam);
      c.SocketError = c.LastError != 0;
      if (platform::WSAGetReplyLow(LParam) == platform::FD_CONNECT && c.LastError != 0) {
        // A handshake's outcome comes as a connect event; a refused TCP
        // connection under TLS reports as it does without.
        if (c.Tls == TTlsState::Pending && c.LastError == platform::WSAECONNABORTED)
          c.Tls = TTlsState::Failed;
        else
          c.ConnectError = c.LastError;
      }
      if (platform::WSAGetReplyLow(LParam) == platform::FD_CONNECT && c.Tls == TTlsState::Pending &&
          c.LastError == 0)
        c.Tls = TTlsState::Verified;
      // A connection that failed (a reset, a TLS alert) is closed as well.
      if (platform::WSAGetReplyLow(LParam) == platform::FD_CLOSE) c.Closed = true;
      if (!c.SocketError) {
        switch (platform::WSAGetReplyLow(LParam)) {
          case platform::FD_READ: c.Readable = true; break;
          case platform::FD_WRITE: c.Writable = true; break;
          case platform::FD_CONNECT: c.Connected = true; break;
          case platform::FD_CLOSE: c.Closed = true; break;
          default: break;
        }
      }
      return 0;
    default:
      return platform::DefWindowProc(c.Window, Msg, WParam, LParam);
  }
}

void RunSession(TMailSession& Session, const TSessionBody& Body) {
  // The secret first: a password command that fails ends the side before
  // any connection. It is forgotten whatever way the session ends.
  struct TForget {
    TMailSession& S;
    ~TForget() { ForgetSessionSecret(S); }
  } forget{Session};
  if (!TakeSessionSecret(Session)) return;
  TSessionConnection& c = Conn(Session);
  if (platform::WSAStartup(platform::MakeWord(1, 1), c.WinSockInfo) != 0) {
    Log(Session, "-- Invalid WinSock");
    Session.Abort("no sockets");
    return;
  }
  // Released however the body ends: an exception or a stop of the thread.
  struct TTearDown {
    TMailSession& S;
    ~TTearDown() {
      platform::TNoCancel noCancel;
      TSessionConnection& c = Conn(S);
      Abandon(c, false);
      // What the body handed over reaches the server before the close.
      if (c.Socket != platform::INVALID_SOCKET && !S.Aborted()) FlushGathered(S);
      if (c.Socket != platform::INVALID_SOCKET) platform::closesocket(c.Socket);
      c.Socket = platform::INVALID_SOCKET;
      c.WindowObject.reset();
      c.Window = nullptr;
      platform::WSACleanup();
    }
  } tearDown{Session};

  c.ImplicitTls = (Session.SendSide() ? Configuration.SmtpTls : Configuration.PopTls) == TTlsMode::Implicit;
  c.WindowObject = std::make_unique<platform::TWindow>(
      [&Session](uint32_t msg, platform::WPARAM w, platform::LPARAM l) { return SessionWndProc(Session, msg, w, l); });
  c.Window = c.WindowObject->Handle();

  Log(Session, Cut("-- " + c.WinSockInfo.Description, 255));
  Log(Session, Cut("-- " + c.WinSockInfo.SystemStatus, 255));

  LookupLocalHost(Session);
  ShowWaiting(Session, true);
  if (!Session.Aborted()) ResolveServer(Session);
  if (!Session.Aborted()) ResolveService(Session);
  if (!Session.Aborted()) OpenSocket(Session);
  if (!Session.Aborted()) ConnectServer(Session);
  ShowWaiting(Session, false);

  if (!Session.Aborted() && Body) Body(Session);
}
