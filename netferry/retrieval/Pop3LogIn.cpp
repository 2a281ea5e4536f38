#include "netferry/retrieval/Pop3LogIn.h"

#include "netferry/config/Configuration.h"
#include "netferry/core/Helpers.h"
#include "netferry/network/SaslLogIn.h"
#include "netferry/retrieval/Pop3Reply.h"

namespace {

void Log(std::string_view line) { WriteActivity(TSide::Receive, line); }

// STLS after the greeting, then the handshake: the log-in goes only over
// TLS. False (Aborted) when the server refuses it or the handshake fails.
bool UpgradeToTls(TMailSession& s) {
  std::string line;
  SendCommand(s, "STLS");
  ReadPop3Reply(s, line);
  if (s.Aborted()) return false;
  if (line.compare(0, 3, "+OK") != 0) {
    Log("-- Server refused STLS, aborting");
    s.Abort("STLS refused");
    return false;
  }
  return StartTls(s);
}

void UserAndPass(TMailSession& s) {
  std::string line;
  SendCommand(s, Cut("USER " + Configuration.PopUserName, MaxLineText));
  ReadPop3Reply(s, line);
  // The activity log shows it as "-> PASS [PASSWORD]".
  SendCommand(s, Cut("PASS " + s.Secret(), MaxLineText));
  ReadPop3Reply(s, line);
}

bool Authenticate(TMailSession& s) {
  TSaslDialogue dialogue(Configuration.PopAuth, Pop3Sasl,
                         {Configuration.PopUserName, s.Secret(), s.ServerHost(), s.ServerPort()});
  return SaslLogIn(s, dialogue, [&s] {
    std::string line;
    ReadPop3Reply(s, line);
    return line;
  });
}

}  // namespace

bool Pop3LogIn(TMailSession& Session) {
  std::string line;
  ReadPop3Reply(Session, line);
  if (Configuration.PopTls == TTlsMode::Upgrade && !UpgradeToTls(Session)) return false;
  if (Configuration.PopAuth == TAuthMechanism::User) {
    UserAndPass(Session);
    return true;
  }
  return Authenticate(Session);
}
