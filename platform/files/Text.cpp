// Text files line by line: any of CR LF, LF and CR ends a line when
// reading, CR LF when writing. The reader holds one block, never the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/files/Files.h"
#include "platform/files/Internal.h"

namespace platform::files {

namespace {
constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kWriteBlock = 64 * 1024;
}  // namespace

TTextReader::~TTextReader() { Close(); }

// A reader can be reused: the Close up front drops the previous file, its block and its
// end-of-file or failure state.
bool TTextReader::Open(std::string_view path) {
  Close();
  detail::TResolved resolved = detail::Resolve(path);
  if (detail::FaultOf(resolved.path) == TFault::OpenFails) return false;
  struct stat st;
  fd_ = detail::OpenFileDescriptor(resolved.path, O_RDONLY, &st);
  if (fd_ < 0) return false;
  // A text file is an ordinary file: a device (/dev/zero, a terminal)
  // would give a line without end or a read that never returns.
  if (!S_ISREG(st.st_mode)) {
    Close();
    return false;
  }
  path_ = std::move(resolved.path);
  return true;
}

// Loads the next block and rewinds pos_. End of file and a failed read both stick until Close, so
// later calls return false without touching the descriptor; ReadLine tells the two apart by
// failed_.
bool TTextReader::Fill() {
  buffer_.clear();
  pos_ = 0;
  if (eof_ || failed_) return false;
  if (detail::FaultOf(path_) == TFault::ReadFails) {
    failed_ = true;
    return false;
  }
  buffer_.resize(kReadBlock);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data(), kReadBlock);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    buffer_.clear();
    if (n < 0) failed_ = true;
    else eof_ = true;
    return false;
  }
  buffer_.resize(static_cast<std::size_t>(n));
  return true;
}

// Returns true for each line, including a last one without a line end. Text beyond maxLength is
// dropped but still consumed, so the next call starts at the next line. After a failed read the
// result is false even if part of a line was gathered.
bool TTextReader::ReadLine(std::string& line, std::size_t maxLength) {
  line.clear();
  if (fd_ < 0) return false;
  bool started = false;
  for (;;) {
    if (pos_ >= buffer_.size() && !Fill()) return started && !failed_;
    // The CR already ended a line, so an LF right after it belongs to that same end. The flag
    // outlives the call and the block: with "a\r" closing one block and "\nb" opening the next,
    // the lines are "a" and "b", with no empty one between.
    if (pendingLF_) {
      pendingLF_ = false;
      if (buffer_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    started = true;
    const char* begin = buffer_.data() + pos_;
    const char* end = buffer_.data() + buffer_.size();
    const char* stop = begin;
    while (stop != end && *stop != '\r' && *stop != '\n') ++stop;
    const std::size_t length = static_cast<std::size_t>(stop - begin);
    if (line.size() < maxLength) line.append(begin, std::min(length, maxLength - line.size()));
    pos_ += length;
    if (stop == end) continue;
    pendingLF_ = *stop == '\r';
    ++pos_;
    return true;
  }
}

void TTextReader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  failed_ = eof_ = pendingLF_ = false;
  buffer_.clear();
  buffer_.shrink_to_fit();
  pos_ = 0;
}

TTextWriter::~TTextWriter() {
  if (IsOpen()) Close();
}

bool TTextWriter::Open(std::string_view path, bool append) {
  if (IsOpen()) Close();
  pending_.clear();
  failed_ = false;
  return file_.Open(path, append ? TFile::fmAppend : TFile::fmCreate);
}

bool TTextWriter::Write(std::string_view bytes) {
  if (!IsOpen()) return false;
  pending_.append(bytes);
  return pending_.size() >= kWriteBlock ? Flush() : !failed_;
}

bool TTextWriter::WriteLine(std::string_view line) {
  if (!IsOpen()) return false;
  pending_.append(line);
  pending_.append("\r\n");
  return pending_.size() >= kWriteBlock ? Flush() : !failed_;
}

bool TTextWriter::Flush() {
  if (!IsOpen()) return false;
  // After a failed write, later bytes are discarded, and failed_ keeps every result false until
  // Close or Open resets it.
  if (!pending_.empty() && !failed_ && !file_.Write(pending_.data(), pending_.size())) failed_ = true;
  pending_.clear();
  return !failed_;
}

bool TTextWriter::Close() {
  if (!IsOpen()) return false;
  // Kept apart so that the file is closed even when the flush fails.
  const bool flushed = Flush();
  const bool closed = file_.Close();
  failed_ = false;
  return flushed && closed;
}

}  // namespace platform::files
