// The SASL messages and the steps of one AUTH dialogue, as the SMTP
// greeting and the POP3 log-in drive them: replies in, lines out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netferry/core/Base64.h"
#include "netferry/network/Sasl.h"

namespace {

const TSaslCredentials Fido{"fido@example.org", "s3cret", "mail.example.org", 587};

TEST(SaslTest, TheMechanismsMessages) {
  EXPECT_EQ(PlainMessage("u", "p"), std::string("\0u\0p", 4));
  EXPECT_EQ(XOAuth2Message("fido@example.org", "tok"), "user=fido@example.org\x01" "auth=Bearer tok\x01\x01");
  // RFC 7628 3.1, with a user whose "," and "=" the GS2 header escapes.
  EXPECT_EQ(OAuthBearerMessage({"a,b=c", "tok", "server.example.com", 143}),
            "n,a=a=2Cb=3Dc,\x01" "host=server.example.com\x01" "port=143\x01" "auth=Bearer tok\x01\x01");
  EXPECT_EQ(Base64Text(XOAuth2Message("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRH"
            "RXVZMjl0Q2cBAQ==");
}

// One exchange: the server's replies in turn and the lines the client sent
// (as the log shows them), until the dialogue ends.
struct TExchange {
  std::vector<std::string> Shown;
  std::vector<std::string> Sent;
  TSaslState End = TSaslState::Send;
};

TExchange Exchange(TSaslDialogue& d, const std::vector<std::string>& replies) {
  TExchange x;
  TSaslLine line = d.Start();
  x.Shown.push_back(line.Shown);
  x.Sent.push_back(line.Text);
  for (const std::string& reply : replies) {
    x.End = d.Answer(reply, line);
    if (x.End != TSaslState::Send) break;
    x.Shown.push_back(line.Shown);
    x.Sent.push_back(line.Text);
  }
  return x;
}

TEST(SaslTest, PlainAndLoginAsTheyAlwaysWent) {
  const std::string plain = Base64Text(PlainMessage(Fido.User, Fido.Secret));
  {
    TSaslDialogue d(TAuthMechanism::Plain, SmtpSasl, Fido);
    const TExchange x = Exchange(d, {"235 2.7.0 Accepted"});
    EXPECT_EQ(x.Sent, std::vector<std::string>{"AUTH PLAIN " + plain});
    EXPECT_EQ(x.Shown, std::vector<std::string>{"AUTH PLAIN [PASSWORD]"});
    EXPECT_EQ(x.End, TSaslState::Accepted);
  }
  {
    TSaslDialogue d(TAuthMechanism::Login, SmtpSasl, Fido);
    const TExchange x = Exchange(d, {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 5.7.8 No"});
    EXPECT_EQ(x.Sent, (std::vector<std::string>{"AUTH LOGIN", Base64Text(Fido.User), Base64Text(Fido.Secret)}));
    EXPECT_EQ(x.Shown, (std::vector<std::string>{"AUTH LOGIN", Base64Text(Fido.User), "[PASSWORD]"}));
    EXPECT_EQ(x.End, TSaslState::Refused);
  }
  {
    // A server that will not take LOGIN after all: refused at once.
    TSaslDialogue d(TAuthMechanism::Login, SmtpSasl, Fido);
    EXPECT_EQ(Exchange(d, {"504 5.5.4 Unrecognized"}).End, TSaslState::Refused);
  }
}

TEST(SaslTest, BearerTokensAndTheErrorChallenge) {
  const std::string status = R"({"status":"401","schemes":"bearer","scope":"https://mail.example/"})";
  struct TCase {
    TAuthMechanism Mechanism;
    TSaslProtocol Protocol;
    std::vector<std::string> Replies;
    std::vector<std::string> ShownAfterStart;
    TSaslState End;
    std::string Status;
  };
  const TCase cases[] = {
      {TAuthMechanism::XOAuth2, SmtpSasl, {"235 2.7.0 Accepted"}, {}, TSaslState::Accepted, ""},
      // XOAUTH2 answers the error challenge with an empty line, OAUTHBEARER
      // with the byte 0x01; then the final refusal.
      {TAuthMechanism::XOAuth2, SmtpSasl, {"334 " + Base64Text(status), "535 5.7.8 Not accepted"}, {""},
       TSaslState::Refused, status},
      {TAuthMechanism::OAuthBearer, SmtpSasl, {"334 " + Base64Text(status), "535 5.7.8 Not accepted"}, {"AQ=="},
       TSaslState::Refused, status},
      {TAuthMechanism::OAuthBearer, Pop3Sasl, {"+ " + Base64Text(status), "-ERR [AUTH] Authentication failed."},
       {"AQ=="}, TSaslState::Refused, status},
      {TAuthMechanism::XOAuth2, Pop3Sasl, {"+OK Logged in."}, {}, TSaslState::Accepted, ""},
      {TAuthMechanism::XOAuth2, Pop3Sasl, {"-ERR Unknown command"}, {}, TSaslState::Refused, ""},
      // A challenge with nothing in it still gets its answer.
      {TAuthMechanism::XOAuth2, Pop3Sasl, {"+", "-ERR no"}, {""}, TSaslState::Refused, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(SaslName(c.Mechanism)) + " " + c.Replies[0]);
    TSaslDialogue d(c.Mechanism, c.Protocol, Fido);
    const TExchange x = Exchange(d, c.Replies);
    const std::string message = c.Mechanism == TAuthMechanism::XOAuth2 ? XOAuth2Message(Fido.User, Fido.Secret)
                                                                         : OAuthBearerMessage(Fido);
    EXPECT_EQ(x.Sent[0], "AUTH " + std::string(SaslName(c.Mechanism)) + " " + Base64Text(message));
    EXPECT_EQ(x.Shown[0], "AUTH " + std::string(SaslName(c.Mechanism)) + " [TOKEN]");
    EXPECT_EQ(std::vector<std::string>(x.Shown.begin() + 1, x.Shown.end()), c.ShownAfterStart);
    EXPECT_EQ(x.End, c.End);
    EXPECT_EQ(d.ErrorStatus(), c.Status);
  }
}

// RFC 4954 lets an SMTP AUTH line carry 12,288 octets, RFC 5034 a POP3
// one only 255: a longer initial response goes on its own line after the
// server's prompt.
TEST(SaslTest, LongResponsesFollowThePromptWhenTheLineHasNoRoom) {
  const std::string token(2000, 't');
  const TSaslCredentials credentials{"fido@example.org", token, "mail.example.org", 995};
  const std::string response = Base64Text(XOAuth2Message(credentials.User, token));
  {
    TSaslDialogue d(TAuthMechanism::XOAuth2, SmtpSasl, credentials);
    const TExchange x = Exchange(d, {"235 ok"});
    EXPECT_EQ(x.Sent, std::vector<std::string>{"AUTH XOAUTH2 " + response});
    EXPECT_EQ(x.End, TSaslState::Accepted);
  }
  {
    TSaslDialogue d(TAuthMechanism::XOAuth2, Pop3Sasl, credentials);
    const TExchange x = Exchange(d, {"+ ", "+OK Logged in."});
    EXPECT_EQ(x.Sent, (std::vector<std::string>{"AUTH XOAUTH2", response}));
    EXPECT_EQ(x.Shown, (std::vector<std::string>{"AUTH XOAUTH2", "[TOKEN]"}));
    EXPECT_EQ(x.End, TSaslState::Accepted);
  }
  // The bound is exact: "AUTH XOAUTH2 " and 240 Base64 characters (a
  // token of 159 characters for the user "u") make 255 octets with CR LF;
  // one character more takes 4 more.
  for (const auto& [length, whole] : {std::pair{159u, true}, std::pair{160u, false}}) {
    const std::string secret(length, 't');
    TSaslDialogue d(TAuthMechanism::XOAuth2, Pop3Sasl, {"u", secret, "", 0});
    const std::string line = d.Start().Text;
    EXPECT_EQ(line.size() + 2, whole ? 255u : 14u) << length;
  }
  // A server that gives no prompt refuses.
  TSaslDialogue d(TAuthMechanism::XOAuth2, Pop3Sasl, credentials);
  EXPECT_EQ(Exchange(d, {"-ERR too long"}).End, TSaslState::Refused);
}

}  // namespace
