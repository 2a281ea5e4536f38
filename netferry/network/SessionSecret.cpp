/*
 * Puts the log-in secret into the connection record: from the token file if the settings use one,
 * else from the password command, else from the password setting. A source that fails aborts the
 * session with a reason. The stored secret stays there until ForgetSessionSecret wipes it.
 */
#include "netferry/network/SessionSecret.h"

#include "netferry/config/Configuration.h"
#include "netferry/credentials/AccessToken.h"
#include "netferry/credentials/SecretCommand.h"
#include "netferry/network/SessionInternal.h"
#include "platform/runtime/Secrets.h"

using namespace session_detail;

namespace {

bool FromTokenFile(TMailSession& Session) {
  TSessionToken token = TakeAccessToken(&Session.AbortFlag());
  for (const std::string& line : token.Lines) Log(Session, line);
  if (token.Taken) {
    Conn(Session).Secret = std::move(token.Token);
    return true;
  }
  // Abort keeps the first reason given, so this one is dropped when the session was already
  // aborted.
  Session.Abort(token.Stopped ? "stop requested" : "no access token");
  return false;
}

}  // namespace

// True does not prove there is a secret: a send side without SmtpUser returns true and leaves
// Secret as it was.
bool TakeSessionSecret(TMailSession& Session) {
  const TConfiguration& c = Configuration;
  // The send side logs in only with SMTPUSER; the get side always does.
  if (Session.SendSide() && c.SmtpUser.empty()) return true;
  if (UsesTokenFile(c, Session.Side())) return FromTokenFile(Session);
  const std::string& command = Session.SendSide() ? c.SmtpPasswordCmd : c.PopPasswordCmd;
  if (command.empty()) {
    Conn(Session).Secret = Session.SendSide() ? c.SmtpPassword : c.PopPassword;
    return true;
  }
  TSecretFromCommand secret = RunSecretCommand(command, c.NetTimeout, &Session.AbortFlag());
  if (secret.Taken) {
    Conn(Session).Secret = std::move(secret.Secret);
    return true;
  }
  // A stop request ended it: the task's end says so.
  if (!secret.Stopped) Log(Session, "-- Password command failed: " + secret.Failure);
  Session.Abort(secret.Stopped ? "stop requested" : "password command failed");
  return false;
}

void ForgetSessionSecret(TMailSession& Session) { platform::WipeText(Conn(Session).Secret); }
