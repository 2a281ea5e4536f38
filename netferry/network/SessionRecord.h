// The record of one session with a mail server: the side it works for, how
// it stands (aborted with a reason, incomplete, closed), and its connection,
// whose record only network/ knows (SessionInternal.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "netferry/core/Side.h"
#include "platform/threads/Mutex.h"

struct TSessionConnection;
class TSessionReader;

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

  // Work of the body that must go on while the session waits (the send
  // side keeps its busy files young through a long wait for a reply): run
  // on the session's thread in every pass of every wait; empty for none.
  void WhileWaiting(std::function<void()> Task) { whileWaiting_ = std::move(Task); }
  void RunWhileWaiting() const {
    if (whileWaiting_) whileWaiting_();
  }

  // The connection: the socket, its event flags, the look-ups, the reader.
  // Its record is known to network/ only (SessionInternal.h).
  TSessionConnection& Connection() { return *connection_; }
  const TSessionConnection& Connection() const { return *connection_; }
  // The bytes the server sent and no read has taken yet: the buffer that
  // ReadLine takes its lines from, for a body that reads message text
  // (FillReader waits for more).
  TSessionReader& Reader();

 private:
  const TSide side_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> incomplete_{false};
  mutable platform::TMutex reasonMutex_;
  std::string reason_;
  std::function<void()> whileWaiting_;
  std::unique_ptr<TSessionConnection> connection_;
};
