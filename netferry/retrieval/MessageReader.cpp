#include "netferry/retrieval/MessageReader.h"

#include <algorithm>

#include "netferry/config/Configuration.h"
#include "netferry/core/Helpers.h"
#include "platform/messages/Messages.h"
#include "platform/sockets/Sockets.h"
#include "platform/threads/Clock.h"

namespace {

// The receive side's stopwatch slot, which every wait of the side uses.
constexpr int WaitSlot = 6;
constexpr TWaitRules DataWait{TCountdown::AfterThreeSeconds, true};

}  // namespace

void TMessageReader::Reset(int64_t Limit, bool Timed) {
  limit_ = Limit;
  timed_ = Timed;
  startMs_ = Timed ? platform::clock::SteadyMs() : 0;
  received_ = 0;
  tooLong_ = false;
  fill_ = 0;
  pos_ = 0;
  began_ = true;
  whole_ = true;
  ended_ = false;
}

bool TMessageReader::Fill() {
  TMailSession& s = session_;
  if (s.Aborted) return false;
  // Once per block, not once per line: a poll per line was a third of the
  // time of a large mail, and a block is a few dozen lines.
  platform::ProcessMessages();
  bool failed = false;
  auto receive = [&] {
    const int n = platform::recv(s.Socket, buffer_, static_cast<int>(BlockSize), 0);
    if (n > 0) {
      fill_ = static_cast<std::size_t>(n);
      pos_ = 0;
      return TPass::Done;
    }
    // 0: the server has closed the connection, so the mail cannot end.
    if (n == 0 || platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
      failed = true;
      return TPass::Done;
    }
    return TPass::Waiting;
  };
  // While the server keeps up, a block is there at once and no wait is set up.
  if (receive() == TPass::Waiting) {
    StartStopwatch(WaitSlot);
    s.LastShownSecond = 0;
    const bool timedOut = WaitLoop(s, DataWait, receive);
    if (s.Progress) {
      s.Progress->ShowCountdown("");
      s.Progress->ShowWaiting(false);
    }
    if (timedOut) failed = true;
  }
  if (!failed && limit_ > 0 && (received_ += static_cast<int64_t>(fill_)) > limit_) failed = tooLong_ = true;
  // Whole seconds, as every wait counts them.
  if (!failed && timed_ && (platform::clock::SteadyMs() - startMs_) / 1000 > int64_t(Configuration.NetTimeout))
    failed = tooLong_ = true;
  if (failed || s.Aborted) {
    s.Aborted = true;
    return false;
  }
  return true;
}

bool TMessageReader::ReadMessageLine(std::string& Line) {
  Line.clear();
  began_ = whole_;
  whole_ = false;
  if (!began_) {
    // A CR right after a cut ends the long line it cut, not an empty one.
    while (true) {
      if (pos_ == fill_ && !Fill()) return false;
      if (buffer_[pos_] == '\n') {
        ++pos_;
        continue;
      }
      if (buffer_[pos_] == '\r') {
        ++pos_;
        began_ = true;
      }
      break;
    }
  }
  // The bytes up to the CR, a block at a time; a LF is skipped.
  for (;;) {
    if (pos_ == fill_ && !Fill()) return false;
    const char* from = buffer_ + pos_;
    const std::size_t room = MaxLine - Line.size();
    const char* end = from + std::min(fill_ - pos_, room);
    const char* at = from;
    while (at < end && *at != '\r' && *at != '\n') ++at;
    Line.append(from, at);
    pos_ += static_cast<std::size_t>(at - from);
    if (at == end) {
      if (Line.size() == MaxLine) return true;
      continue;
    }
    ++pos_;
    if (*at == '\r') {
      whole_ = true;
      return true;
    }
  }
}

bool TMessageReader::Next(std::string& Line) {
  if (ended_ || session_.Aborted) return false;
  if (!ReadMessageLine(Line)) return false;
  if (!began_) return true;
  if (whole_ && Line == ".") {
    ended_ = true;
    return false;
  }
  if (!Line.empty() && Line.front() == '.') Line.erase(0, 1);
  return true;
}
