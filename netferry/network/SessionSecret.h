// The secret of a session's log-in: the side's password setting, or the
// first line its password command prints (SMTPPASSWORDCMD, POPPASSWORDCMD),
// asked for afresh at the start of every session, before the connection:
// an access token expires within the hour.
#pragma once

#include "netferry/network/MailSession.h"

// Fills Session.Secret when the side logs in. False when the command
// failed: one line says why and the session is aborted, before any
// connection.
bool TakeSessionSecret(TMailSession& Session);
// Overwrites and empties Session.Secret.
void ForgetSessionSecret(TMailSession& Session);
