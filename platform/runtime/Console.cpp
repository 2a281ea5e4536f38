/*
 * Pushes text straight to descriptor 1, resuming after short writes and retrying when a signal
 * interrupts one.
 */
#include "platform/runtime/Console.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

void WriteStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace platform
