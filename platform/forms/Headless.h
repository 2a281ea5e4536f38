// The renderer for runs without a display (cron, systemd timers): memo
// lines go to standard output and message boxes to standard error, one
// line each, so a log collector sees the same lines the window shows.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/forms/Renderer.h"

namespace platform::forms {

class THeadlessRenderer : public TRenderer {
 public:
  // The streams are file descriptors so tests can point them elsewhere.
  // SIGPIPE is ignored from here on: a reader that went away is not fatal.
  // Lines are written by a thread of the renderer's own, so a reader that
  // stops reading holds up no thread that logs: past 1 MiB not yet taken,
  // a line waits at most 0.2 s for room and is dropped when the stream has
  // stopped taking. The end waits up to 1 s for what is queued.
  explicit THeadlessRenderer(int outFd = 1, int errFd = 2);
  ~THeadlessRenderer() override;

  TSize ScreenSize() const override { return {1024, 768}; }
  void MemoAppended(const TMemo& memo, std::string_view line) override;
  // Nobody can answer: the default button is the answer.
  int MessageBox(std::string_view caption, std::string_view text, unsigned flags) override;
  void Notice(std::string_view line) override;

  // Waits until everything queued so far has been written (or given up);
  // false when that took longer than boundMs.
  bool Flush(int boundMs);
  // Lines dropped because the reader fell too far behind.
  std::size_t Dropped() const;

 private:
  struct TEntry {
    int Fd;
    std::string Bytes;
  };
  void Queue(int fd, std::string bytes);
  void WriteQueued();

  int outFd_;
  int errFd_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TEntry> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  bool stalled_ = false;  // the last write found the stream full for StallMs
  bool stopping_ = false;
  std::thread writer_;
};

// Waits (up to 1 s) until the default headless renderer has written what
// it was given.
void FlushHeadlessOutput();

// The bytes of one output line: head, separator, text with each CR or LF
// as a blank, then LF.
std::string HeadlessLine(std::string_view head, std::string_view separator, std::string_view text);

}  // namespace platform::forms
