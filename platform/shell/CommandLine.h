// Running a command line of the user's own settings through /bin/sh -c and
// taking the first line it prints, within a time bound: how a secret comes
// from a secret store or a token helper instead of the settings file.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::shell {

enum class TLineOutcome : uint8_t {
  Line,        // exit 0 and a first line that is not empty: Line holds it
  Exit,        // a non-zero exit: Code holds it
  Signal,      // ended by a signal (not by us): Code holds its number
  NoOutput,    // exit 0 without a first line, or an empty one
  TooLong,     // the first line ran past the bound
  Timeout,     // no end within the bound: the command was ended
  Stopped,     // the stop flag was set: the command was ended
  NotStarted,  // /bin/sh could not be started
};

struct TLineResult {
  TLineOutcome Outcome = TLineOutcome::NotStarted;
  int Code = 0;
  // The first line without its CR and LF; filled only for Line. The
  // caller wipes it (platform::WipeText) once it has taken it.
  std::string Line;
};

// Runs `commandLine` with standard input from /dev/null, standard output
// read here, standard error left to the program's own. The command runs
// in a process group of its own, so that ending it (SIGTERM, then SIGKILL
// after a short grace) ends whatever it started as well. Reads at most
// maxLine bytes of the first line and drops the rest of the output; ends
// at the command's exit, or once timeoutMs have passed, or within 100 ms
// of *stop becoming true.
TLineResult RunForFirstLine(std::string_view commandLine, uint32_t timeoutMs, std::size_t maxLine,
                            const std::atomic<bool>* stop = nullptr);

}  // namespace platform::shell
