// The start of the SMTP dialogue, up to the first mail: the greeting and
// HELO, as the program always spoke; or, with TLS or a log-in, EHLO,
// STARTTLS and the handshake, EHLO again and AUTH with the mechanism
// SMTPAUTH names (the steps of the log-in are netferry/network/Sasl.h's).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "netferry/network/MailSession.h"

// False when the run must end before any mail; Aborted is set then and one
// line says why.
bool GreetServer(TMailSession& Session);

// What an EHLO reply offers: its keywords upper-cased, with AUTH's
// mechanisms ("AUTH=PLAIN" counts as an old server's spelling of AUTH).
struct TSmtpExtensions {
  bool StartTls = false;
  bool AuthPlain = false;
  bool AuthLogin = false;
  bool AuthXOAuth2 = false;
  bool AuthOAuthBearer = false;
};
TSmtpExtensions ParseEhloReply(const std::vector<std::string>& Lines);

// The initial response of AUTH PLAIN: Base64 of NUL, user, NUL, password.
std::string PlainCredentials(std::string_view User, std::string_view Password);
