// Private to the connection layer: the connection record behind a
// session, the steps of RunSession and the wait loop, which its files
// share (and its own tests reach).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netferry/core/Activity.h"
#include "netferry/core/Stopwatch.h"
#include "netferry/network/SessionRecord.h"
#include "netferry/network/SessionReader.h"
#include "platform/messages/Messages.h"
#include "platform/sockets/Sockets.h"

// Where a TLS handshake of the session stands.
enum class TTlsState : uint8_t { None, Pending, Verified, Failed };

struct TSessionConnection {
  std::string LocalHost;    // at most 127 characters; empty when unknown
  std::string ServiceName;  // at most 10: "smtp" or "pop3"
  std::string ServerName;   // at most 255: the server setting as written
  uint16_t DefaultPort = 0;
  // Set by the hidden window's notifications (SessionWndProc).
  bool HostResolved = false;
  bool ServiceResolved = false;
  bool Connected = false;
  bool Readable = false;
  bool Writable = false;
  bool Closed = false;       // the close was reported
  bool SocketError = false;  // the last notification carried an error
  // TLS from the first byte (asked for by the side's settings at the start
  // of RunSession), and the state of the session's handshake.
  bool ImplicitTls = false;
  TTlsState Tls = TTlsState::None;
  platform::HWND Window = nullptr;
  platform::TWSAData WinSockInfo;
  platform::TAsyncHandle AsyncHandle = 0;
  uint32_t ServerAddress = 0;  // network byte order; the address tried now when it is IPv4
  // The server's addresses in the resolver's order (or the one the setting
  // names), tried in turn until one connects; the one tried now.
  std::vector<platform::TNetAddress> Addresses;
  std::size_t AddressIndex = 0;
  // The error of the connect event of the attempt now (0: none yet).
  uint16_t ConnectError = 0;
  // The connection failed after it stood (a reset, a TLS alert): logged once.
  bool Lost = false;
  platform::SOCKET Socket = platform::INVALID_SOCKET;
  uint16_t Port = 0;  // host byte order
  uint16_t LastShownSecond = 0;
  uint16_t LastError = 0;

  // The password or access token of the log-in (SessionSecret.h).
  std::string Secret;

  // Where the waits show their countdown; null shows nothing.
  TSessionProgress* Progress = nullptr;
  // Of every wait of the session, each one starting it afresh.
  TStopwatch Stopwatch;
  // The server's bytes for lines and message text alike.
  TSessionReader Reader;
  // The hidden window behind Window, alive while RunSession runs.
  std::unique_ptr<platform::TWindow> WindowObject;
};

// Notifications of the hidden window.
constexpr uint32_t WM_HOSTRESOLVED = platform::WM_USER + 1;
constexpr uint32_t WM_SERVICERESOLVED = platform::WM_USER + 2;
constexpr uint32_t WM_SOCKETEVENT = platform::WM_USER + 3;
constexpr long SessionEvents = platform::FD_READ | platform::FD_WRITE | platform::FD_CONNECT | platform::FD_CLOSE;

// The steps of RunSession, in its order; each returns at once (or does
// nothing more) once the session is aborted.
void LookupLocalHost(TMailSession& Session);
// The host of a server setting: a bracketed address without its brackets
// ("[2001:db8::1]:587" gives "2001:db8::1"), an IPv6 address as it stands,
// otherwise what precedes the first ":" (what follows is ignored, as the
// port always comes from the settings or the services file).
std::string HostPart(std::string_view Name);
void ResolveServer(TMailSession& Session);
void ResolveService(TMailSession& Session);
// A socket for the address tried now.
void OpenSocket(TMailSession& Session);
// Connects to the addresses in turn, from the one tried now: a refused or
// unreachable address, or one that gives no answer within NETTIMEOUT,
// moves on to the next ("<- Server IP-address: ", a socket of its own,
// "-- Connecting" again); one line says why an attempt failed ("-- Could
// not connect (connection refused)"). Aborted once no address is left or a
// TLS handshake failed.
void ConnectServer(TMailSession& Session);
platform::LRESULT SessionWndProc(TMailSession& Session, uint32_t Msg, platform::WPARAM WParam,
                                 platform::LPARAM LParam);

// The certificate check of the session's server: its host part as the name,
// TLSCAFILE as the extra authorities.
platform::TTlsSettings TlsSettings(const TMailSession& Session);

// The wait loop of every wait. Each pass pumps the thread's messages, runs
// Pass, shows the countdown and the indicator as the rules say, and ends
// when Pass is done, on Aborted, or once more than NETTIMEOUT seconds (read
// afresh every pass) have passed on the session's stopwatch, which the
// caller has started. Between passes the thread blocks on its queue and
// sockets for at most PassBoundMs. True when it ended at the time-out.
enum class TCountdown { None, EverySecond, AfterThreeSeconds };
struct TWaitRules {
  TCountdown Countdown = TCountdown::None;
  bool Indicator = false;
};
enum class TPass {
  Waiting,  // nothing to do until something arrives
  Busy,     // more to do at once
  Done,
};
constexpr uint32_t PassBoundMs = 100;
bool WaitLoop(TMailSession& Session, TWaitRules Rules, const std::function<TPass()>& Pass);

namespace session_detail {

inline TSessionConnection& Conn(TMailSession& s) { return s.Connection(); }

// A wait begins: its stopwatch and countdown start afresh.
inline void StartWait(TMailSession& s) {
  s.Connection().Stopwatch.Start();
  s.Connection().LastShownSecond = 0;
}

inline void Log(const TMailSession& s, std::string_view line) { WriteActivity(s.Side(), line); }

inline void ShowCountdown(TMailSession& s, std::string_view text) {
  if (s.Connection().Progress) s.Connection().Progress->ShowCountdown(text);
}

inline void ShowWaiting(TMailSession& s, bool checked) {
  if (s.Connection().Progress) s.Connection().Progress->ShowWaiting(checked);
}

// The end of a wait with the indicator: both fields as before it.
inline void EndIndicatorWait(TMailSession& s) {
  ShowCountdown(s, "");
  ShowWaiting(s, false);
}

// The line after a handshake: the protocol, cipher and verified name, or
// "-- TLS failed: " and the reason (Aborted then); timedOut when the wait
// for it passed NETTIMEOUT.
void ReportTls(TMailSession& s, bool timedOut);

// The connection failed while it stood (error: the receive's, a reset or a
// TLS alert): "-- Connection lost (" + the reason + ")" once, and the side
// ends as a failed connection does.
void LoseConnection(TMailSession& s, int error);

}  // namespace session_detail
