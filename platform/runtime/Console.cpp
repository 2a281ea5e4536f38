/*
 * Both writers share one loop that repeats write until the text is out or the stream fails, which
 * goes unreported.
 */
#include "platform/runtime/Console.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A short write leaves the tail for the next pass.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void WriteStandardOutput(std::string_view text) { WriteAll(1, text); }
void WriteStandardError(std::string_view text) { WriteAll(2, text); }

}  // namespace platform
