#include "netferry/retrieval/MessageReader.h"

#include "netferry/core/Helpers.h"
#include "platform/messages/Messages.h"
#include "platform/sockets/Sockets.h"

namespace {

// The receive side's stopwatch slot, which every wait of the side uses.
constexpr int WaitSlot = 6;
constexpr TWaitRules DataWait{TCountdown::AfterThreeSeconds, true};

}  // namespace

void TMessageReader::Reset() {
  fill_ = 0;
  pos_ = 0;
  began_ = true;
  whole_ = true;
  ended_ = false;
}

bool TMessageReader::NextMessageByte(char& Byte) {
  if (pos_ < fill_) {
    Byte = buffer_[pos_++];
    return true;
  }
  TMailSession& s = session_;
  if (s.Aborted) return false;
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
  if (failed || s.Aborted) {
    s.Aborted = true;
    return false;
  }
  Byte = buffer_[pos_++];
  return true;
}

bool TMessageReader::ReadMessageLine(std::string& Line) {
  Line.clear();
  began_ = whole_;
  bool skipCR = !whole_;
  whole_ = false;
  bool ok = true;
  char c;
  while ((ok = NextMessageByte(c))) {
    if (c == '\r') {
      if (skipCR && Line.empty()) {
        // The long line that the last cut left ends here.
        skipCR = false;
        began_ = true;
        continue;
      }
      whole_ = true;
      break;
    }
    if (c == '\n') continue;
    skipCR = false;
    Line.push_back(c);
    if (Line.size() == MaxLine) break;
  }
  platform::ProcessMessages();
  return ok;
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
