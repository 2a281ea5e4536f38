#include "netferry/network/Sasl.h"

#include "netferry/core/Base64.h"
#include "platform/runtime/Secrets.h"

namespace {

// RFC 5801: a name in the GS2 header has its "," and "=" written as =2C
// and =3D, so that it cannot end the header early.
std::string Gs2Name(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (c == ',') escaped += "=2C";
    else if (c == '=') escaped += "=3D";
    else escaped += c;
  }
  return escaped;
}

bool Begins(std::string_view reply, std::string_view code) { return reply.substr(0, code.size()) == code; }

}  // namespace

std::string PlainMessage(std::string_view User, std::string_view Password) {
  std::string bytes;
  bytes += '\0';
  bytes += User;
  bytes += '\0';
  bytes += Password;
  return bytes;
}

std::string XOAuth2Message(std::string_view User, std::string_view Token) {
  std::string bytes = "user=";
  bytes += User;
  bytes += "\x01" "auth=Bearer ";
  bytes += Token;
  bytes += "\x01\x01";
  return bytes;
}

std::string OAuthBearerMessage(const TSaslCredentials& Credentials) {
  std::string bytes = "n,a=" + Gs2Name(Credentials.User) + ",";
  bytes += "\x01" "host=";
  bytes += Credentials.Host;
  bytes += "\x01" "port=" + std::to_string(Credentials.Port);
  bytes += "\x01" "auth=Bearer ";
  bytes += Credentials.Secret;
  bytes += "\x01\x01";
  return bytes;
}

std::string_view SaslName(TAuthMechanism Mechanism) {
  switch (Mechanism) {
    case TAuthMechanism::Login: return "LOGIN";
    case TAuthMechanism::XOAuth2: return "XOAUTH2";
    case TAuthMechanism::OAuthBearer: return "OAUTHBEARER";
    default: return "PLAIN";
  }
}

TSaslDialogue::TSaslDialogue(TAuthMechanism Mechanism, const TSaslProtocol& Protocol,
                             const TSaslCredentials& Credentials)
    : mechanism_(Mechanism), protocol_(Protocol), user_(Credentials.User) {
  std::string message;
  switch (Mechanism) {
    case TAuthMechanism::Login: message = std::string(Credentials.Secret); break;
    case TAuthMechanism::XOAuth2: message = XOAuth2Message(Credentials.User, Credentials.Secret); break;
    case TAuthMechanism::OAuthBearer: message = OAuthBearerMessage(Credentials); break;
    default: message = PlainMessage(Credentials.User, Credentials.Secret); break;
  }
  response_ = Base64Text(message);
  platform::WipeText(message);
}

TSaslDialogue::~TSaslDialogue() { platform::WipeText(response_); }

TSaslLine TSaslDialogue::Start() {
  const std::string command = "AUTH " + std::string(SaslName(mechanism_));
  if (mechanism_ == TAuthMechanism::Login) {
    step_ = TStep::User;
    return {command, command};
  }
  const std::string shown = command + (IsBearer(mechanism_) ? " [TOKEN]" : " [PASSWORD]");
  // The line and its CR LF must fit; else the response follows the prompt.
  if (command.size() + 1 + response_.size() + 2 > protocol_.MaxAuthLine) {
    step_ = TStep::Prompt;
    return {command, command};
  }
  step_ = TStep::Result;
  return {command + " " + response_, shown};
}

TSaslState TSaslDialogue::Answer(std::string_view Reply, TSaslLine& Line) {
  const std::string_view more = protocol_.Continue;
  // "+" asks for more on POP3, "+OK" does not: the code stands alone or
  // is followed by a blank.
  const bool challenge = Begins(Reply, more) && (Reply.size() == more.size() || Reply[more.size()] == ' ');
  const bool accepted = Begins(Reply, protocol_.Success);
  const std::string_view hidden = IsBearer(mechanism_) ? "[TOKEN]" : "[PASSWORD]";
  switch (step_) {
    case TStep::Prompt:
    case TStep::Password:
      if (!challenge) return TSaslState::Refused;
      step_ = TStep::Result;
      Line = {response_, std::string(hidden)};
      return TSaslState::Send;
    case TStep::User:
      if (!challenge) return TSaslState::Refused;
      step_ = TStep::Password;
      Line.Text = Base64Text(user_);
      Line.Shown = Line.Text;
      return TSaslState::Send;
    case TStep::Result:
      if (accepted) return TSaslState::Accepted;
      if (!challenge || !IsBearer(mechanism_)) return TSaslState::Refused;
      // The bearer mechanisms' error challenge: its Base64 JSON status
      // says why; the client's answer lets the server end the exchange
      // with its final refusal (XOAUTH2: an empty line; OAUTHBEARER: the
      // single byte 0x01, RFC 7628 3.2.3).
      status_ = Reply.size() > more.size() + 1 ? DecodeBase64Line(Reply.substr(more.size() + 1)) : std::string();
      step_ = TStep::Final;
      Line.Text = mechanism_ == TAuthMechanism::OAuthBearer ? Base64Text("\x01") : std::string();
      Line.Shown = Line.Text;
      return TSaslState::Send;
    default:
      return accepted ? TSaslState::Accepted : TSaslState::Refused;
  }
}
