#include "netferry/network/SessionSecret.h"

#include <algorithm>

#include "netferry/config/Configuration.h"
#include "netferry/network/SessionInternal.h"
#include "platform/runtime/Secrets.h"
#include "platform/shell/CommandLine.h"

using namespace session_detail;
namespace shell = platform::shell;

namespace {

// The longest line a command may print: far more than any token.
constexpr std::size_t MaxSecret = 16 * 1024;

std::string FailureText(const shell::TLineResult& r) {
  switch (r.Outcome) {
    case shell::TLineOutcome::Exit: return "exit " + std::to_string(r.Code);
    case shell::TLineOutcome::Signal: return "signal " + std::to_string(r.Code);
    case shell::TLineOutcome::NoOutput: return "no output";
    case shell::TLineOutcome::TooLong: return "a line over 16 KiB";
    case shell::TLineOutcome::Timeout: return "no answer within NETTIMEOUT";
    default: return "/bin/sh could not be started";
  }
}

}  // namespace

bool TakeSessionSecret(TMailSession& Session) {
  const TConfiguration& c = Configuration;
  // The send side logs in only with SMTPUSER; the get side always does.
  if (Session.SendSide() && c.SmtpUser.empty()) return true;
  const std::string& command = Session.SendSide() ? c.SmtpPasswordCmd : c.PopPasswordCmd;
  if (command.empty()) {
    Conn(Session).Secret = Session.SendSide() ? c.SmtpPassword : c.PopPassword;
    return true;
  }
  // At least a second, as every wait of NETTIMEOUT 0 runs into its first.
  const uint32_t timeoutMs = std::max<uint32_t>(1, static_cast<uint16_t>(c.NetTimeout)) * 1000;
  shell::TLineResult result = shell::RunForFirstLine(command, timeoutMs, MaxSecret, &Session.AbortFlag());
  if (result.Outcome == shell::TLineOutcome::Line) {
    platform::KeepSecretsOutOfDumps();
    Conn(Session).Secret = std::move(result.Line);
    return true;
  }
  // A stop request ended it: the task's end says so.
  if (result.Outcome != shell::TLineOutcome::Stopped) Log(Session, "-- Password command failed: " + FailureText(result));
  Session.Abort(result.Outcome == shell::TLineOutcome::Stopped ? "stop requested" : "password command failed");
  return false;
}

void ForgetSessionSecret(TMailSession& Session) { shell::WipeText(Conn(Session).Secret); }
