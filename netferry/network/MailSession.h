// One TCP connection to a mail server per mail task: the session record,
// its set-up and tear-down around the task's body (RunSession), and what
// the protocol bodies use: reading replies (ReadLine, ReadReply) and
// message text (Reader), sending commands (SendCommand) and content
// (SendContent), starting TLS (StartTls). How the connection is made and
// waited on is private to network/ (SessionInternal.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netferry/core/Side.h"
#include "netferry/network/SessionReader.h"
#include "platform/threads/Mutex.h"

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

struct TSessionConnection;

// One session with a mail server: the side it works for, how it stands
// (aborted, incomplete, closed) and, hidden in network/, its connection.
class TMailSession {
 public:
  explicit TMailSession(TSide Side, TSessionProgress* Progress = nullptr);
  ~TMailSession();
  TMailSession(const TMailSession&) = delete;
  TMailSession& operator=(const TMailSession&) = delete;

  TSide Side() const { return side_; }
  // Side() == TSide::Send, for the tests of one side against the other.
  bool SendSide() const { return side_ == TSide::Send; }

  // Ends the dialogue: every wait, read and send returns at once from now
  // on, and the task counts as not completed. The first reason ("time-out",
  // "stop requested", "send failed", ...) is kept for the log and the exit
  // code; the line that tells the user is the caller's. Any thread may call
  // it (the Stop button does, from the window's).
  void Abort(std::string_view Reason);
  bool Aborted() const { return aborted_; }
  // The first reason given; empty while the session is not aborted.
  std::string AbortReason() const;

  // The body went on but left work undone (a mail that could not be saved
  // stays on the server): an unattended run reports it like an abort.
  void MarkIncomplete() { incomplete_ = true; }
  bool Incomplete() const { return incomplete_; }

  // The local host's name, at most 127 characters; empty when unknown.
  const std::string& LocalHost() const;
  // The server has closed the connection, and every byte it sent before
  // has been read.
  bool Closed() const;
  // The host part of the server setting (before any ":") and the port the
  // session connects to: what a log-in names the server by.
  std::string ServerHost() const;
  uint16_t ServerPort() const;
  // The password or access token of the log-in, for this session only
  // (SessionSecret.h); never logged.
  const std::string& Secret() const;
  // The abort flag itself, for a wait outside the session's own that a
  // stop request must end as well (the password command's).
  const std::atomic<bool>& AbortFlag() const { return aborted_; }

  // The connection: the socket, its event flags, the look-ups, the reader.
  // Its record is known to network/ only (SessionInternal.h).
  TSessionConnection& Connection() { return *connection_; }
  const TSessionConnection& Connection() const { return *connection_; }
  // The bytes the server sent and no read has taken yet: the buffer that
  // ReadLine takes its lines from, for a body that reads message text.
  TSessionReader& Reader();

 private:
  const TSide side_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> incomplete_{false};
  mutable platform::TMutex reasonMutex_;
  std::string reason_;
  std::unique_ptr<TSessionConnection> connection_;
};

TMailSession* CreateSession(TSide Side, TSessionProgress* Progress = nullptr);
void FreeSession(TMailSession* Session);

// The dialogue of a side, run once the session is connected (SendMail's,
// GetMail's); it reads the server's greeting itself.
using TSessionBody = std::function<void(TMailSession& Session)>;
// WinSock start-up, hidden window, local host, server address, port,
// socket, connection, then Body; the socket, window and WinSock are
// released whatever happened. The outcome shows only in Aborted (with its
// reason), Incomplete and the log.
void RunSession(TMailSession& Session, const TSessionBody& Body);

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
