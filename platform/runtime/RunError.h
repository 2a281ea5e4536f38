// Run-time errors (a failed read, write or close of an open file, exhausted
// memory): before the fatal-error policy is in force they are exceptions;
// afterwards they end the program at once with the run time's report.
#pragma once
#include <stdexcept>
#include <string>

namespace platform {

enum : int {
  reFileRead = 100,      // failed read inside an open file
  reFileWrite = 101,     // failed write or close of an open file
  reFileNotOpen = 103,
  reOutOfMemory = 203,
  reInvalidPointer = 204,
};

class ERunError : public std::runtime_error {
 public:
  ERunError(int code, const std::string& text) : std::runtime_error(text), Code(code) {}
  int Code;
};

// From now on RunError ends the program instead of throwing.
void EnableFatalPolicy();
bool FatalPolicyEnabled();

// A renderer with windows shows the report in a message box as well.
using TFatalReportHook = void (*)(const std::string& report);
void SetFatalReportHook(TFatalReportHook hook);

// "Runtime error N at ADDR" + LF on standard error, then _exit(N); or, before
// the policy is in force, throws ERunError.
[[noreturn]] void RunError(int code);

// The report text for code N at a code address (eight hex digits).
std::string RunErrorReport(int code, const void* address);

// Ends the program now with code, without destroying what still runs (a
// worker that could not be stopped); the quick-exit handlers run.
[[noreturn]] void QuickExit(int code);

}  // namespace platform
