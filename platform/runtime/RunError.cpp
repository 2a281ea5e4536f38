/*
 * Builds one report from the code and RunError's call site, then throws it or prints it and exits,
 * as an atomic flag decides.
 */
#include "platform/runtime/RunError.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
std::atomic<bool> fatalPolicy{false};
std::atomic<TFatalReportHook> reportHook{nullptr};
}  // namespace

void EnableFatalPolicy() { fatalPolicy = true; }
bool FatalPolicyEnabled() { return fatalPolicy; }
void SetFatalReportHook(TFatalReportHook hook) { reportHook = hook; }

std::string RunErrorReport(int code, const void* address) {
  char text[64];
  // Only the low 32 bits are printed: 0x7F0012345678 shows as 12345678.
  std::snprintf(text, sizeof text, "Runtime error %d at %08" PRIX32, code,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

[[noreturn]] void RunError(int code) {
  const std::string report = RunErrorReport(code, __builtin_return_address(0));
  if (!fatalPolicy) throw ERunError(code, report);
  const std::string line = report + "\n";
  // Written unbuffered and before the hook, so a hook that never returns cannot hold the line
  // back.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  if (TFatalReportHook hook = reportHook) hook(report);
  _exit(code);
}

void QuickExit(int code) { std::quick_exit(code); }

}  // namespace platform
