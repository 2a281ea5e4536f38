/*
 * Detects a second copy by trying a non-blocking flock on a per-program file and remembering the
 * result in two statics for later calls.
 */
#include "platform/runtime/Instance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/runtime/Ascii.h"

namespace platform {

namespace {

std::string LockFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
  std::string folder = "/tmp/netferry-" + std::to_string(::getuid());
  ::mkdir(folder.c_str(), 0700);
  return folder;
}

}  // namespace

bool PreviousInstance(std::string_view programName) {
  static int held = -1;
  static bool other = false;
  // A settled answer sticks, whatever name a later call passes; after a failed open, the next call
  // tries again.
  if (held >= 0 || other) return other;
  std::string name;
  // Keeps the name to one path component: "a/b" locks A_B.instance.
  for (char c : programName) name += (c == '/' || c == '\0') ? '_' : AsciiUpper(c);
  const std::string path = LockFolder() + "/" + name + ".instance";
  // Close-on-exec: a program this one starts must not hold its lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // cannot tell: let this copy run
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    other = errno == EWOULDBLOCK;
    return other;
  }
  // Closing this descriptor would release the lock.
  held = fd;
  return false;
}

}  // namespace platform
