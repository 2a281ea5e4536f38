#include "netferry/retrieval/MessageReader.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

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
  // What the session has buffered already counts towards the limit.
  received_ = static_cast<int64_t>(session_.Reader().Available());
  tooLong_ = limit_ > 0 && received_ > limit_;
  began_ = true;
  whole_ = true;
  ended_ = false;
}

bool TMessageReader::Fill() {
  TSessionReader& reader = session_.Reader();
  if (!FillReader(session_)) {
    // The server closed the connection: the mail cannot end.
    if (!session_.Aborted()) session_.Abort("connection closed");
    return false;
  }
  if (limit_ > 0 && (received_ += static_cast<int64_t>(reader.Available())) > limit_) {
    tooLong_ = true;
    session_.Abort("mail too long");
    return false;
  }
  return true;
}

bool TMessageReader::ReadMessageLine(std::string_view& Line) {
  TSessionReader& reader = session_.Reader();
  began_ = whole_;
  whole_ = false;
  if (began_) {
    // The common line: the LF of the last line's CR LF, then the text and
    // its CR, all in the block and no LF inside. A line of 255 characters
    // or more goes the long way, which knows where to cut it.
    const char* data = reader.Data();
    const std::size_t available = reader.Available();
    std::size_t at = 0;
    if (at < available && data[at] == '\n') ++at;
    const char* from = data + at;
    const std::size_t room = std::min(available - at, MaxLine);
    const std::size_t length = LineEnd(from, room);
    if (length < room && from[length] == '\r') {
      Line = std::string_view(from, length);
      reader.Take(at + length + 1);
      whole_ = true;
      return true;
    }
  }
  return PieceLine(Line);
}

bool TMessageReader::PieceLine(std::string_view& Line) {
  TSessionReader& reader = session_.Reader();
  pieced_.clear();
  Line = {};
  auto fail = [&] {
    Line = pieced_;
    return false;
  };
  if (!began_) {
    // A CR right after a cut ends the long line it cut, not an empty one.
    while (true) {
      if (reader.Available() == 0 && !Fill()) return fail();
      const char next = reader.Data()[0];
      if (next == '\n') {
        reader.Take(1);
        continue;
      }
      if (next == '\r') {
        reader.Take(1);
        began_ = true;
      }
      break;
    }
  }
  // The bytes up to the CR, a block at a time; a LF is skipped.
  for (;;) {
    if (reader.Available() == 0 && !Fill()) return fail();
    const char* from = reader.Data();
    const std::size_t room = MaxLine - pieced_.size();
    const char* end = from + std::min(reader.Available(), room);
    const char* at = from + LineEnd(from, static_cast<std::size_t>(end - from));
    pieced_.append(from, at);
    reader.Take(static_cast<std::size_t>(at - from));
    if (at == end) {
      if (pieced_.size() == MaxLine) break;
      continue;
    }
    reader.Take(1);
    if (*at == '\r') {
      whole_ = true;
      break;
    }
  }
  Line = pieced_;
  return true;
}

bool TMessageReader::Next(std::string_view& Line) {
  if (ended_ || session_.Aborted()) return false;
  // What came with the status line is already past the limit.
  if (tooLong_) {
    session_.Abort("mail too long");
    return false;
  }
  if (!ReadMessageLine(Line)) return false;
  if (!began_) return true;
  if (whole_ && Line == ".") {
    ended_ = true;
    // What the server sent after the end line belongs to no reply.
    session_.Reader().Drop();
    return false;
  }
  if (!Line.empty() && Line.front() == '.') Line.remove_prefix(1);
  return true;
}
