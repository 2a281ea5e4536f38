#include "netferry/network/SaslLogIn.h"

#include "netferry/core/Helpers.h"
#include "netferry/network/SessionInternal.h"
#include "platform/runtime/Secrets.h"

using namespace session_detail;

bool SaslLogIn(TMailSession& Session, TSaslDialogue& Dialogue, const std::function<std::string()>& ReadReply) {
  TSaslLine line = Dialogue.Start();
  // Every mechanism ends within a few steps: Answer never asks for more
  // after the final reply.
  for (;;) {
    SendSecretCommand(Session, line.Text, line.Shown);
    // The line may carry the secret: gone once it has been handed over.
    platform::WipeText(line.Text);
    const std::string reply = ReadReply();
    if (Session.Aborted()) return false;
    const TSaslState state = Dialogue.Answer(reply, line);
    if (state == TSaslState::Accepted) return true;
    if (state == TSaslState::Send) continue;
    Log(Session, Cut("-- Login refused: " + (reply.empty() ? std::string("no reply") : reply), 132));
    if (!Dialogue.ErrorStatus().empty()) Log(Session, "-- Token status: " + Dialogue.ErrorStatus());
    Session.Abort("log-in refused");
    return false;
  }
}
