/*
 * Puts one mail session at a time on a worker thread and lets the test thread watch it from
 * outside. Start swaps in a fresh session and launches the worker, Finish waits with a bound for
 * the promise the worker fulfils at its end, and TearDown aborts whatever is still running. The
 * progress recorder and the log watch are shared by both threads, so each guards its own state
 * with a mutex. The global Configuration is saved before a test and put back only after the worker
 * has been joined.
 */
#include "tests/sessions/SessionFixture.h"

#include <time.h>

#include "netferry/core/Activity.h"
#include "platform/threads/Clock.h"

int64_t RealMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t ThreadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void TRecordingProgress::Record(const std::string& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  // Called with the mutex released: a handler may call Events or Countdown, which lock the same
  // non-recursive mutex and would deadlock otherwise.
  if (OnEvent) OnEvent(event);
}

void TRecordingProgress::ShowCountdown(std::string_view Text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    countdown_ = std::string(Text);
  }
  Record("countdown " + std::string(Text));
}

bool TRecordingProgress::WaitingShown() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void TRecordingProgress::ShowWaiting(bool Checked) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = Checked;
  }
  Record(Checked ? "waiting 1" : "waiting 0");
}

std::vector<std::string> TRecordingProgress::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> TRecordingProgress::Countdowns() const {
  std::vector<std::string> values;
  // The prefix is 10 characters long, so "countdown 89" yields "89", while the emptying, which is
  // the bare prefix, fails the size check.
  for (const std::string& e : Events())
    if (e.rfind("countdown ", 0) == 0 && e.size() > 10) values.push_back(e.substr(10));
  return values;
}

std::string TRecordingProgress::Countdown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return countdown_;
}

TLogWatch::TLogWatch() {
  auto notify = [this](const platform::forms::TMemo&, std::string_view) {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  };
  send_.SetListeners(notify, nullptr);
  get_.SetListeners(notify, nullptr);
  BindActivityMemos(&send_, &get_);
}

TLogWatch::~TLogWatch() { BindActivityMemos(nullptr, nullptr); }

bool TLogWatch::WaitForLine(bool send, const std::string& line, int boundMs) {
  // Searches the whole log, so a line written before the call counts as well; Clear or Start has
  // to come first if only new lines matter.
  auto has = [&] {
    for (const std::string& l : Lines(send))
      if (l == line) return true;
    return false;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(boundMs), [&] {
    lock.unlock();
    const bool found = has();
    lock.lock();
    return found;
  });
}

void TLogWatch::Clear() {
  send_.Clear();
  get_.Clear();
}

void GreetAndQuit(TMailSession& Session) {
  ReadReply(Session);
  SendCommand(Session, "QUIT");
  ReadReply(Session);
}

void SessionTest::SetUp() {
  savedConfiguration_ = Configuration;
  Configuration = TConfiguration();
  SendLogOpen = false;
  ReceiveLogOpen = false;
}

void SessionTest::TearDown() {
  // Still joinable means that Finish was not called or gave up. The abort lets the join return,
  // and destroying a joinable std::thread would end the whole program.
  if (worker_.joinable()) {
    if (session) session->Abort("stop requested");
    worker_.join();
  }
  Configuration = savedConfiguration_;
}

void SessionTest::Configure(bool send, const std::string& server, uint16_t netTimeout) {
  (send ? Configuration.Host : Configuration.PopServer) = server;
  Configuration.NetTimeout = netTimeout;
}

void SessionTest::Start(bool send, TSessionBody body) {
  // The old worker uses *session and body_, so it must be done before either is replaced.
  if (worker_.joinable()) worker_.join();
  log.Clear();
  bodyRan = false;
  session.reset(CreateSession(SideOf(send), &progress));
  body_ = [this, body](TMailSession& s) {
    bodyRan = true;
    if (body)
      body(s);
    else
      GreetAndQuit(s);
  };
  // A promise can be fulfilled only once, hence a new one for each run.
  ended_ = std::make_unique<std::promise<void>>();
  endedFuture_ = ended_->get_future();
  startedMs = RealMs();
  worker_ = std::thread([this] {
    RunSession(*session, body_);
    // Written before the promise is set, so a test that saw Finish return true reads a finished
    // value.
    endedMs = RealMs();
    ended_->set_value();
  });
}

bool SessionTest::Finish(int boundMs) {
  if (endedFuture_.wait_for(std::chrono::milliseconds(boundMs)) != std::future_status::ready) return false;
  worker_.join();
  return true;
}

bool SessionTest::Run(bool send, TSessionBody body, int boundMs) {
  Start(send, std::move(body));
  return Finish(boundMs);
}

bool SessionTest::RunTimedRead(std::string& line, int64_t& readMs) {
  // By pointer: the body may still run after a Run that gave up.
  return Run(true, [into = &line, took = &readMs](TMailSession& s) {
    const int64_t start = RealMs();
    ReadLine(s, *into);
    *took = RealMs() - start;
  });
}

std::vector<std::string> SessionTest::Transcript(bool send) const {
  std::vector<std::string> lines = Lines(send);
  for (std::string& l : lines)
    if (l.rfind("-- Local host ", 0) == 0)
      l = "-- Local host ?";
    else if (l.rfind("<- Socket ", 0) == 0)
      l = "<- Socket ?";
  return lines;
}
