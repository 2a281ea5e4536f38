// The SASL log-in that the SMTP greeting and the POP3 log-in share: the
// messages of PLAIN, LOGIN, XOAUTH2 and OAUTHBEARER, and the steps of one
// AUTH dialogue. A protocol hands over its own words (the reply that asks
// for more, the reply of success, its longest AUTH line) and passes each
// reply on; it never builds a SASL message itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "netferry/config/Configuration.h"

struct TSaslProtocol {
  // The start of a reply that asks for more (a challenge): "334" or "+".
  std::string_view Continue;
  // The start of the reply that accepts the log-in: "235" or "+OK".
  std::string_view Success;
  // The longest AUTH line, CR LF included, that may carry the initial
  // response; a longer one is sent on its own after the server's prompt.
  std::size_t MaxAuthLine;
};
// RFC 4954: an AUTH line of up to 12,288 octets.
constexpr TSaslProtocol SmtpSasl{"334", "235", 12288};
// RFC 5034: an AUTH line of at most 255 octets.
constexpr TSaslProtocol Pop3Sasl{"+", "+OK", 255};

struct TSaslCredentials {
  std::string_view User;
  std::string_view Secret;  // the password, or the access token
  // The server as OAUTHBEARER names it.
  std::string_view Host;
  uint16_t Port = 0;
};

// The messages before their Base64 (the mechanism's initial responses).
std::string PlainMessage(std::string_view User, std::string_view Password);
std::string XOAuth2Message(std::string_view User, std::string_view Token);
// RFC 7628: the GS2 header with the authorisation identity, then host,
// port and the bearer token as key=value pairs between ^A bytes.
std::string OAuthBearerMessage(const TSaslCredentials& Credentials);

// What the client sends next, and what the log shows in its place.
struct TSaslLine {
  std::string Text;
  std::string Shown;
};

enum class TSaslState : uint8_t {
  Send,      // send Line and pass the reply to Answer
  Accepted,  // the server took the log-in
  Refused,   // the server refused it: Refusal holds its reply
};

// One AUTH dialogue with the mechanism the settings or the server's offer
// chose (Plain, Login, XOAuth2 or OAuthBearer).
class TSaslDialogue {
 public:
  TSaslDialogue(TAuthMechanism Mechanism, const TSaslProtocol& Protocol, const TSaslCredentials& Credentials);
  ~TSaslDialogue();
  TSaslDialogue(const TSaslDialogue&) = delete;
  TSaslDialogue& operator=(const TSaslDialogue&) = delete;

  // The AUTH command, with the initial response when the line has room.
  TSaslLine Start();
  // The server's (final) reply line to the last line sent; Line is the
  // next one to send when the state is Send.
  TSaslState Answer(std::string_view Reply, TSaslLine& Line);
  // The error status a bearer mechanism's server sent in its challenge,
  // decoded (a JSON text); empty when none came.
  const std::string& ErrorStatus() const { return status_; }

 private:
  enum class TStep : uint8_t { Prompt, User, Password, Result, Final };
  TAuthMechanism mechanism_;
  TSaslProtocol protocol_;
  std::string user_;
  std::string response_;  // the initial response in Base64
  std::string status_;
  TStep step_ = TStep::Result;
};

// The mechanism's name on the AUTH line.
std::string_view SaslName(TAuthMechanism Mechanism);
