// The common ground of the connection-layer tests: the activity memos with
// a listener (so a test can wait for a line instead of sleeping), a
// recording progress display, and a session run on a worker thread of its
// own with a body the test hands in.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/network/MailSession.h"
#include "platform/forms/Memo.h"
#include "tests/peers/Peers.h"

// Real-time bound for anything a test waits for.
constexpr int TestBoundMs = 20000;

int64_t RealMs();
// CPU time of the calling thread.
int64_t ThreadCpuMs();

// What the waits show: every change in order ("countdown 89", "countdown ",
// "waiting 1", "waiting 0"), and the state now.
class TRecordingProgress : public TSessionProgress {
 public:
  void ShowCountdown(std::string_view Text) override;
  bool WaitingShown() override;
  void ShowWaiting(bool Checked) override;

  std::vector<std::string> Events() const;
  // The countdown values shown, in order, without the emptying.
  std::vector<std::string> Countdowns() const;
  std::string Countdown() const;
  // Runs (on the session's thread) after each change.
  std::function<void(const std::string& event)> OnEvent;

 private:
  void Record(const std::string& event);
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::string countdown_;
  bool waiting_ = false;
};

// Both activity memos, bound for the life of the object.
class TLogWatch {
 public:
  TLogWatch();
  ~TLogWatch();
  std::vector<std::string> Lines(bool send) const { return (send ? send_ : get_).Lines(); }
  // Blocks until the side has logged exactly this line; false at the bound.
  bool WaitForLine(bool send, const std::string& line, int boundMs = TestBoundMs);
  void Clear();

 private:
  platform::forms::TMemo send_{"SendActivity"};
  platform::forms::TMemo get_{"GetActivity"};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

// The body of a connection that only shows itself: the greeting, QUIT and
// its reply.
void GreetAndQuit(TMailSession& Session);

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The server setting of the side and the time-out.
  void Configure(bool send, const std::string& server, uint16_t netTimeout);

  // Runs a new session of the side on a worker thread (after the previous
  // one ended), with the memos emptied; body (null: GreetAndQuit) runs
  // once connected.
  void Start(bool send, TSessionBody body = nullptr);
  // Waits for the session's end; false at the bound.
  bool Finish(int boundMs = TestBoundMs);
  // Start, then Finish.
  bool Run(bool send, TSessionBody body = nullptr, int boundMs = TestBoundMs);
  // Runs a send session whose body reads one line into line and times the
  // read into readMs; both must outlive the session.
  bool RunTimedRead(std::string& line, int64_t& readMs);

  std::vector<std::string> Lines(bool send) const { return log.Lines(send); }
  // The lines of the side, with what depends on the machine and the run
  // (the local host name, the socket handle) replaced by "?".
  std::vector<std::string> Transcript(bool send) const;

  TLogWatch log;
  TRecordingProgress progress;
  std::unique_ptr<TMailSession, void (*)(TMailSession*)> session{nullptr, FreeSession};
  std::atomic<bool> bodyRan{false};
  int64_t startedMs = 0;
  int64_t endedMs = 0;

 private:
  std::thread worker_;
  TSessionBody body_;
  std::unique_ptr<std::promise<void>> ended_;
  std::future<void> endedFuture_;
  TConfiguration savedConfiguration_;
};
