/*
 * Runs a configured command and turns its first line into a secret, or the way it ended into a
 * short reason. A caller looks at Taken first: Secret is filled only when it is true, Stopped and
 * Failure only when it is false.
 */
#include "netferry/credentials/SecretCommand.h"

#include <algorithm>

#include "platform/runtime/Secrets.h"
#include "platform/shell/CommandLine.h"

namespace shell = platform::shell;

namespace {

// The longest line a command may print: far more than any token.
constexpr std::size_t MaxSecret = 16 * 1024;

// For outcomes other than Line. Only an exit and a signal carry a number worth showing, as in
// "exit 3" or "signal 9".
std::string FailureText(const shell::TLineResult& r) {
  switch (r.Outcome) {
    case shell::TLineOutcome::Exit: return "exit " + std::to_string(r.Code);
    case shell::TLineOutcome::Signal: return "signal " + std::to_string(r.Code);
    case shell::TLineOutcome::NoOutput: return "no output";
    case shell::TLineOutcome::TooLong: return "a line over 16 KiB";
    case shell::TLineOutcome::Timeout: return "no answer within NETTIMEOUT";
    case shell::TLineOutcome::Stopped: return "stop requested";
    default: return "/bin/sh could not be started";
  }
}

}  // namespace

TSecretFromCommand RunSecretCommand(const std::string& Command, uint16_t NetTimeout, const std::atomic<bool>* Stop) {
  // At least a second, as every wait of NETTIMEOUT 0 runs into its first.
  const uint32_t timeoutMs = std::max<uint32_t>(1, NetTimeout) * 1000;
  shell::TLineResult result = shell::RunForFirstLine(Command, timeoutMs, MaxSecret, Stop);
  TSecretFromCommand taken;
  if (result.Outcome == shell::TLineOutcome::Line) {
    // Called before the secret is handed on, and only here, as the other outcomes return no
    // secret.
    platform::KeepSecretsOutOfDumps();
    taken.Taken = true;
    taken.Secret = std::move(result.Line);
    return taken;
  }
  // A stop gets a flag besides its text, so that a caller can tell it from a failed command
  // without comparing strings.
  taken.Stopped = result.Outcome == shell::TLineOutcome::Stopped;
  taken.Failure = FailureText(result);
  return taken;
}
