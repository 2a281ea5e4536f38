#include "netferry/retrieval/MessageReader.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "netferry/core/Helpers.h"
#include "platform/messages/Messages.h"
#include "platform/sockets/Sockets.h"

namespace {

// The receive side's stopwatch slot, which every wait of the side uses.
constexpr int WaitSlot = 6;
constexpr TWaitRules DataWait{TCountdown::AfterThreeSeconds, true};

// Where the first CR or LF lies among the first room bytes; room when
// there is none. The block has Slack bytes after its end, so a whole
// 16-byte step may read past room (what it finds there is not counted).
std::size_t LineEnd(const char* from, std::size_t room) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  for (std::size_t k = 0; k < room; k += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
    const unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf))));
    if (hits != 0) return std::min(room, k + static_cast<std::size_t>(__builtin_ctz(hits)));
  }
  return room;
#else
  for (std::size_t k = 0; k < room; ++k)
    if (from[k] == '\r' || from[k] == '\n') return k;
  return room;
#endif
}

}  // namespace

void TMessageReader::Reset(int64_t Limit) {
  limit_ = Limit;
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
    const int n = platform::recv(s.Socket, buffer_.get(), static_cast<int>(BlockSize), 0);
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
  if (failed || s.Aborted) {
    s.Aborted = true;
    return false;
  }
  return true;
}

bool TMessageReader::ReadMessageLine(std::string_view& Line) {
  began_ = whole_;
  whole_ = false;
  if (began_) {
    // The common line: the LF of the last line's CR LF, then the text and
    // its CR, all in the block and no LF inside. A line of 255 characters
    // or more goes the long way, which knows where to cut it.
    std::size_t at = pos_;
    if (at < fill_ && buffer_[at] == '\n') ++at;
    const char* from = buffer_.get() + at;
    const std::size_t room = std::min(fill_ - at, MaxLine);
    const std::size_t length = LineEnd(from, room);
    if (length < room && from[length] == '\r') {
      Line = std::string_view(from, length);
      pos_ = at + length + 1;
      whole_ = true;
      return true;
    }
  }
  return PieceLine(Line);
}

bool TMessageReader::PieceLine(std::string_view& Line) {
  pieced_.clear();
  Line = {};
  auto fail = [&] {
    Line = pieced_;
    return false;
  };
  if (!began_) {
    // A CR right after a cut ends the long line it cut, not an empty one.
    while (true) {
      if (pos_ == fill_ && !Fill()) return fail();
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
    if (pos_ == fill_ && !Fill()) return fail();
    const char* from = buffer_.get() + pos_;
    const std::size_t room = MaxLine - pieced_.size();
    const char* end = from + std::min(fill_ - pos_, room);
    const char* at = from + LineEnd(from, static_cast<std::size_t>(end - from));
    pieced_.append(from, at);
    pos_ += static_cast<std::size_t>(at - from);
    if (at == end) {
      if (pieced_.size() == MaxLine) break;
      continue;
    }
    ++pos_;
    if (*at == '\r') {
      whole_ = true;
      break;
    }
  }
  Line = pieced_;
  return true;
}

bool TMessageReader::Next(std::string_view& Line) {
  if (ended_ || session_.Aborted) return false;
  if (!ReadMessageLine(Line)) return false;
  if (!began_) return true;
  if (whole_ && Line == ".") {
    ended_ = true;
    return false;
  }
  if (!Line.empty() && Line.front() == '.') Line.remove_prefix(1);
  return true;
}
