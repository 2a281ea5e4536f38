#include "netferry/sending/SmtpGreeting.h"

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Base64.h"
#include "netferry/core/Helpers.h"
#include "netferry/network/SaslLogIn.h"

namespace {

void Report(const std::string& line) { WriteActivity(TSide::Send, line); }

bool Begins(std::string_view reply, std::string_view code) { return reply.substr(0, 3) == code; }

// The line that ends the run before any mail.
bool Fail(TMailSession& s, const std::string& line) {
  Report(line);
  s.Abort("greeting failed");
  return false;
}

std::string Greeting(const TMailSession& s, std::string_view command) {
  // EHLO needs a name; a machine without one still says who it is.
  if (s.LocalHost().empty()) return command == "HELO" ? std::string("HELO") : std::string(command) + " localhost";
  return Cut(std::string(command) + " " + s.LocalHost(), 132);
}

void Helo(TMailSession& s) {
  SendCommand(s, Greeting(s, "HELO"));
  ReadReply(s);
}

// EHLO and its whole reply; accepted tells whether it was a 2xx one.
TSmtpExtensions Ehlo(TMailSession& s, bool& accepted) {
  SendCommand(s, Greeting(s, "EHLO"));
  std::vector<std::string> lines;
  const std::string last = ReadReply(s, &lines);
  accepted = !s.Aborted() && !last.empty() && last[0] == '2';
  return accepted ? ParseEhloReply(lines) : TSmtpExtensions();
}

bool Offers(const TSmtpExtensions& offered, TAuthMechanism mechanism) {
  switch (mechanism) {
    case TAuthMechanism::Plain: return offered.AuthPlain;
    case TAuthMechanism::Login: return offered.AuthLogin;
    case TAuthMechanism::XOAuth2: return offered.AuthXOAuth2;
    case TAuthMechanism::OAuthBearer: return offered.AuthOAuthBearer;
    default: return false;
  }
}

// AUTO: PLAIN when offered, else LOGIN, as the program always chose; any
// other setting: that mechanism or nothing.
bool Authenticate(TMailSession& s, const TSmtpExtensions& offered) {
  TAuthMechanism mechanism = Configuration.SmtpAuth;
  if (mechanism == TAuthMechanism::Auto) {
    if (offered.AuthPlain) mechanism = TAuthMechanism::Plain;
    else if (offered.AuthLogin) mechanism = TAuthMechanism::Login;
    else return Fail(s, "-- Server offers no AUTH PLAIN or LOGIN, aborting");
  } else if (!Offers(offered, mechanism)) {
    return Fail(s, "-- Server offers no AUTH " + std::string(SaslName(mechanism)) + ", aborting");
  }
  TSaslDialogue dialogue(mechanism, SmtpSasl, {Configuration.SmtpUser, s.Secret(), s.ServerHost(), s.ServerPort()});
  return SaslLogIn(s, dialogue, [&s] { return ReadReply(s); });
}

}  // namespace

std::string PlainCredentials(std::string_view User, std::string_view Password) {
  return Base64Text(PlainMessage(User, Password));
}

TSmtpExtensions ParseEhloReply(const std::vector<std::string>& Lines) {
  TSmtpExtensions offered;
  // The first line greets with the server's name; the keywords follow.
  for (std::size_t i = 1; i < Lines.size(); ++i) {
    if (Lines[i].size() <= 4 || Lines[i][0] != '2') continue;
    std::string text = UpperCase(std::string_view(Lines[i]).substr(4));
    if (text.starts_with("AUTH=")) text[4] = ' ';
    const std::string keyword = ExtractWord(text, 1);
    if (keyword == "STARTTLS") offered.StartTls = true;
    if (keyword != "AUTH") continue;
    for (int w = 2;; ++w) {
      const std::string mechanism = ExtractWord(text, w);
      if (mechanism.empty()) break;
      offered.AuthPlain = offered.AuthPlain || mechanism == "PLAIN";
      offered.AuthLogin = offered.AuthLogin || mechanism == "LOGIN";
      offered.AuthXOAuth2 = offered.AuthXOAuth2 || mechanism == "XOAUTH2";
      offered.AuthOAuthBearer = offered.AuthOAuthBearer || mechanism == "OAUTHBEARER";
    }
  }
  return offered;
}

bool GreetServer(TMailSession& Session) {
  TMailSession& s = Session;
  ReadReply(s);
  const TTlsMode tls = Configuration.SmtpTls;
  const bool login = !Configuration.SmtpUser.empty();
  // Without TLS and log-in the dialogue is the program's old one.
  if (tls == TTlsMode::None && !login) {
    Helo(s);
    return true;
  }
  // A log-in never goes in the clear, whatever the settings say.
  if (tls != TTlsMode::Upgrade && tls != TTlsMode::Implicit) return Fail(s, "-- Login needs TLS, aborting");

  bool accepted = false;
  TSmtpExtensions offered = Ehlo(s, accepted);
  if (s.Aborted()) return false;
  if (tls == TTlsMode::Upgrade) {
    if (!offered.StartTls) return Fail(s, "-- Server offers no STARTTLS, aborting");
    SendCommand(s, "STARTTLS");
    const std::string reply = ReadReply(s);
    if (s.Aborted()) return false;
    if (!Begins(reply, "220")) return Fail(s, "-- Server refused STARTTLS, aborting");
    if (!StartTls(s)) return false;
    // What the server offered in the clear counts no more.
    offered = Ehlo(s, accepted);
    if (s.Aborted()) return false;
  }
  if (login) return Authenticate(s, offered);
  // A server that knows no EHLO may still take mail after HELO.
  if (!accepted) Helo(s);
  return !s.Aborted();
}
