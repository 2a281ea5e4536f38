#include "platform/forms/Headless.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "platform/forms/Memo.h"

namespace platform::forms {

namespace {

// Lines longer than a pipe's atomic size could still interleave between
// threads; one writer at a time keeps every line whole.
std::mutex writeMutex;

// A failed or refused write is not an error: the run goes on without its
// output.
void WriteLine(int fd, const std::string& line) {
  std::lock_guard<std::mutex> lock(writeMutex);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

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
}

void THeadlessRenderer::MemoAppended(const TMemo& memo, std::string_view line) {
  WriteLine(outFd_, HeadlessLine(memo.Name(), " ", line));
}

int THeadlessRenderer::MessageBox(std::string_view caption, std::string_view text, unsigned flags) {
  WriteLine(errFd_, HeadlessLine(caption, ": ", text));
  return DefaultButton(flags);
}

}  // namespace platform::forms
