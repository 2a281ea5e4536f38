#include "platform/runtime/Secrets.h"

#include <string.h>
#include <sys/prctl.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<bool> done{false};

}  // namespace

void KeepSecretsOutOfDumps() {
  if (done.load(std::memory_order_acquire)) return;
  // The flag is the kernel's: a core is dumped only while it is set, whatever
  // the core limit or core_pattern says (a pipe to a crash handler included).
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) done.store(true, std::memory_order_release);
}

bool SecretsKeptOutOfDumps() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }

void WipeText(std::string& text) {
  // explicit_bzero: a store the compiler may not drop as dead.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace platform
