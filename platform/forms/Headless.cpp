#include "platform/forms/Headless.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/forms/Memo.h"

namespace platform::forms {

namespace {

// Lines waiting for a slow reader beyond this are dropped: the logs keep
// them, and memory stays bounded.
constexpr std::size_t MaxQueuedBytes = 1024 * 1024;
// A stream that takes nothing for this long is given up for the line.
constexpr int StallMs = 200;

}  // namespace

std::string HeadlessLine(std::string_view head, std::string_view separator, std::string_view text) {
  std::string line;
  line.reserve(head.size() + separator.size() + text.size() + 1);
  line += head;
  line += separator;
  for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  return line;
}

THeadlessRenderer::THeadlessRenderer(int outFd, int errFd) : outFd_(outFd), errFd_(errFd) {
  ::signal(SIGPIPE, SIG_IGN);
  writer_ = std::thread([this] { WriteQueued(); });
}

THeadlessRenderer::~THeadlessRenderer() {
  Flush(1000);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void THeadlessRenderer::Queue(int fd, std::string bytes) {
  if (fd < 0) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A reader that is only slow is waited for a little; one that has
    // stopped (the last write found no room in time) is not.
    const auto room = [&] { return queuedBytes_ + bytes.size() <= MaxQueuedBytes || queue_.empty(); };
    if (!room() && (stalled_ || !changed_.wait_for(lock, std::chrono::milliseconds(StallMs), room))) {
      ++dropped_;
      return;
    }
    queuedBytes_ += bytes.size();
    queue_.push_back({fd, std::move(bytes)});
  }
  changed_.notify_all();
}

// The writer thread: the only one that writes, and it holds no lock while
// it does. Each piece goes once the stream can take it, in pieces a pipe
// takes whole; a stream that stays full past StallMs loses the line (a
// failed or refused write is not an error either).
void THeadlessRenderer::WriteQueued() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // At the end, what the flush could not write in time is left.
    if (stopping_) return;
    TEntry entry = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    const char* data = entry.Bytes.data();
    std::size_t left = entry.Bytes.size();
    bool stalled = false;
    while (left > 0) {
      pollfd p{entry.Fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, StallMs);
      if (ready < 0 && errno == EINTR) continue;
      stalled = ready == 0;
      if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL))) break;
      const ssize_t written = ::write(entry.Fd, data, std::min<std::size_t>(left, PIPE_BUF));
      if (written < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    lock.lock();
    stalled_ = stalled;
    queuedBytes_ -= entry.Bytes.size();
    writing_ = false;
    changed_.notify_all();
  }
}

bool THeadlessRenderer::Flush(int boundMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return queue_.empty() && !writing_; });
}

std::size_t THeadlessRenderer::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void THeadlessRenderer::MemoAppended(const TMemo& memo, std::string_view line) {
  Queue(outFd_, HeadlessLine(memo.Name(), " ", line));
}

int THeadlessRenderer::MessageBox(std::string_view caption, std::string_view text, unsigned flags) {
  Queue(errFd_, HeadlessLine(caption, ": ", text));
  return DefaultButton(flags);
}

void THeadlessRenderer::Notice(std::string_view line) { Queue(errFd_, HeadlessLine("", "", line)); }

}  // namespace platform::forms
