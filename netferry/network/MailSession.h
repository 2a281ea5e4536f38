// One TCP connection to a mail server per mail task: the connection record,
// its set-up and tear-down around the task body (RunSession), the waits that
// pump the worker's messages and count NETTIMEOUT down, and the line
// operations the protocol bodies use (ReadLine, ReadReply, SendCommand,
// SendContent).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messages/Messages.h"
#include "platform/sockets/Sockets.h"

// Where a session's waits show their progress: the side's countdown field
// and its waiting-for-network radio button. The program binds them to the
// main window; tests record them.
class TSessionProgress {
 public:
  virtual ~TSessionProgress() = default;
  // An empty text empties the field.
  virtual void ShowCountdown(std::string_view Text) = 0;
  virtual bool WaitingShown() = 0;
  virtual void ShowWaiting(bool Checked) = 0;
};

// Where a TLS handshake of the session stands.
enum class TTlsState : uint8_t { None, Pending, Verified, Failed };

struct TMailSession {
  // Set by failures, time-outs, the protocol bodies and stop requests from
  // the window's thread; never cleared.
  std::atomic<bool> Aborted{false};
  // The body went on but left work undone (a mail that could not be saved
  // stays on the server): an unattended run reports it like an abort.
  bool Incomplete = false;
  std::string LocalHost;    // at most 127 characters; empty when unknown
  std::string ServiceName;  // at most 10: "smtp" or "pop3"
  std::string ServerName;   // at most 255: the server setting as written
  uint16_t DefaultPort = 0;
  bool HostResolved = false;
  bool ServiceResolved = false;
  bool Connected = false;
  bool Readable = false;
  bool Writable = false;
  bool Closed = false;
  bool SocketError = false;  // the last notification carried an error
  bool SendSide = false;
  // TLS from the first byte (asked for by the side's settings at the start
  // of RunSession), and the state of the session's handshake.
  bool ImplicitTls = false;
  TTlsState Tls = TTlsState::None;
  platform::HWND Window = nullptr;
  platform::TWSAData WinSockInfo;
  platform::TAsyncHandle AsyncHandle = 0;
  uint32_t ServerAddress = 0;  // network byte order
  platform::SOCKET Socket = platform::INVALID_SOCKET;
  uint16_t Port = 0;  // host byte order
  uint16_t LastShownSecond = 0;
  uint16_t LastError = 0;

  // The password or access token of the log-in, for this session only
  // (SessionSecret.h); never logged.
  std::string Secret;

  // Where the waits show their countdown; null shows nothing.
  TSessionProgress* Progress = nullptr;
  // The hidden window behind Window, alive while RunSession runs.
  std::unique_ptr<platform::TWindow> WindowObject;
};

// Notifications of the hidden window.
constexpr uint32_t WM_HOSTRESOLVED = platform::WM_USER + 1;
constexpr uint32_t WM_SERVICERESOLVED = platform::WM_USER + 2;
constexpr uint32_t WM_SOCKETEVENT = platform::WM_USER + 3;
constexpr long SessionEvents = platform::FD_READ | platform::FD_WRITE | platform::FD_CONNECT | platform::FD_CLOSE;

TMailSession* CreateSession(bool SendSide, TSessionProgress* Progress = nullptr);
void FreeSession(TMailSession* Session);

// WinSock start-up, hidden window, local host, server address, port,
// socket, connection, then the side's body; the socket, window and WinSock
// are released whatever happened. The outcome shows only in Aborted and
// the log.
void RunSession(TMailSession& Session);

// The server's next line, without its trailing CR and LF characters. A line
// is at most 255 characters: the rest of a longer line, up to its LF, is
// read and dropped, and so is whatever follows a NUL, so one server line is
// always one line here. Line stays as passed when the session was already
// aborted or no data came within NETTIMEOUT; once data has come, a read
// that ends without a line end leaves it empty. On the send side an unexpected SMTP
// reply is reported. Gathered sends are flushed first.
void ReadLine(TMailSession& Session, std::string& Line);
// A whole reply, multi-line included, each line logged as "<- " + line and,
// when Lines is given, added to it.
// Returns its final line; empty when the reply did not end (abort, time-out,
// a closed connection). A reply that has not ended after 1,000 lines, or
// whose lines have come for more than NETTIMEOUT seconds in all, logs
// "-- Reply too long, aborting" and sets Aborted, as a time-out does.
std::string ReadReply(TMailSession& Session, std::vector<std::string>* Lines = nullptr);
// Sending. Nothing is sent once the session is aborted; a send that cannot
// go on within NETTIMEOUT (with the countdown after 3 s) or fails sets
// Aborted.
//
// A command: Text and CR LF, handed to the server at once (after whatever
// content was gathered before it), and logged as "-> " + Text while the
// side's log records (LogRecording). Text goes whole: a command that the
// dialogue keeps within a line is cut by its caller (MaxLineText).
void SendCommand(TMailSession& Session, std::string_view Text);
// A command whose text holds a secret: Text goes to the server, Shown to the
// log in its place (never Text).
void SendSecretCommand(TMailSession& Session, std::string_view Text, std::string_view Shown);
// One line of mail content: Line cut to MaxLineText characters, so that its
// CR LF is never lost, and CR LF. Never logged; gathered into larger writes,
// which go out before the next reply is awaited (or FlushGathered).
void SendContent(TMailSession& Session, std::string_view Line);
// Mail content of many lines at once, each already cut and ending in CR LF
// (an attachment's Base64 block): never logged, gathered in order with
// SendContent's lines.
void SendContentLines(TMailSession& Session, std::string_view Lines);
// The longest text of a line the dialogue sends before its CR LF.
constexpr std::size_t MaxLineText = 253;
// Waits (bounded by NETTIMEOUT, with the countdown) until the content
// gathered has gone to the server; a failure or the time-out sets Aborted.
void FlushGathered(TMailSession& Session);
void ReportReplyError(TMailSession& Session, std::string_view Line);

// TLS on the connected session at a clean point of its dialogue (STARTTLS,
// STLS): the handshake, waited for within NETTIMEOUT with the countdown,
// then its line: "-- TLS 1.3 (...), certificate of NAME verified", or
// "-- TLS failed: " and the reason, which sets Aborted. True when verified.
bool StartTls(TMailSession& Session);
// The certificate check of the session's server: its host part as the name,
// TLSCAFILE as the extra authorities.
platform::TTlsSettings TlsSettings(const TMailSession& Session);

// The steps of RunSession.
void LookupLocalHost(TMailSession& Session);
std::string HostPart(std::string_view Name);
void ResolveServer(TMailSession& Session);
void ResolveService(TMailSession& Session);
void OpenSocket(TMailSession& Session);
void ConnectServer(TMailSession& Session);
platform::LRESULT SessionWndProc(TMailSession& Session, uint32_t Msg, platform::WPARAM WParam,
                                 platform::LPARAM LParam);

// The wait loop of every wait. Each pass pumps the thread's messages, runs
// Pass, shows the countdown and the indicator as the rules say, and ends
// when Pass is done, on Aborted, or once more than NETTIMEOUT seconds (read
// afresh every pass) have passed on the side's stopwatch, which the caller
// has started. Between passes the thread blocks on its queue and sockets
// for at most PassBoundMs. True when it ended at the time-out.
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

// The body RunSession runs for a side once connected; empty restores the
// interim body. SendMail and GetMail are set here when they exist.
using TSessionBody = std::function<void(TMailSession& Session)>;
void SetSessionBody(bool SendSide, TSessionBody Body);
// Reads the greeting, sends QUIT and reads its reply.
void InterimBody(TMailSession& Session);
