// One AUTH dialogue over a session, driven the same way by the SMTP
// greeting and the POP3 log-in: each line sent with its secret masked in
// the log, each reply read by the side's own reader.
#pragma once
#include <functional>
#include <string>

#include "netferry/network/MailSession.h"
#include "netferry/network/Sasl.h"

// True when the server accepted the log-in. Otherwise Aborted is set and,
// unless the session had already failed, the log shows "-- Login refused: "
// and the server's reply, then "-- Token status: " and the status a bearer
// mechanism's server sent with its error challenge. ReadReply returns the
// reply's final line (empty when none came).
bool SaslLogIn(TMailSession& Session, TSaslDialogue& Dialogue, const std::function<std::string()>& ReadReply);
