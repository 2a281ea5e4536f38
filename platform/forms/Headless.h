// The renderer for runs without a display (cron, systemd timers): memo
// lines go to standard output and message boxes to standard error, one
// line each, so a log collector sees the same lines the window shows.
#pragma once
#include <string>
#include <string_view>

#include "platform/forms/Renderer.h"

namespace platform::forms {

class THeadlessRenderer : public TRenderer {
 public:
  // The streams are file descriptors so tests can point them elsewhere.
  // SIGPIPE is ignored from here on: a reader that went away is not fatal.
  explicit THeadlessRenderer(int outFd = 1, int errFd = 2);

  TSize ScreenSize() const override { return {1024, 768}; }
  void MemoAppended(const TMemo& memo, std::string_view line) override;
  // Nobody can answer: the default button is the answer.
  int MessageBox(std::string_view caption, std::string_view text, unsigned flags) override;

 private:
  int outFd_;
  int errFd_;
};

// The bytes of one output line: head, separator, text with each CR or LF
// as a blank, then LF.
std::string HeadlessLine(std::string_view head, std::string_view separator, std::string_view text);

}  // namespace platform::forms
