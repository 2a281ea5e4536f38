// What the greeting step reads from an EHLO reply and what it sends for a
// log-in.
#include <gtest/gtest.h>

#include "netferry/core/Base64.h"
#include "netferry/sending/SmtpGreeting.h"

namespace {

TEST(SmtpGreetingTest, EhloReplyOffersWhatItsKeywordLinesSay) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool startTls, plain, login;
  };
  const Case cases[] = {
      {"greeting only", {"250 peer.test"}, false, false, false},
      {"all", {"250-peer.test", "250-SIZE 33554432", "250-STARTTLS", "250-AUTH LOGIN PLAIN", "250 HELP"}, true, true,
       true},
      {"lower case", {"250-peer.test", "250-starttls", "250 auth plain"}, true, true, false},
      {"old AUTH= form", {"250-peer.test", "250-AUTH=LOGIN", "250 8BITMIME"}, false, false, true},
      {"mechanisms of other names", {"250-peer.test", "250-AUTH CRAM-MD5 XOAUTH2 PLAINX", "250 OK"}, false, false,
       false},
      // The first line names the server: a server called STARTTLS offers nothing by it.
      {"the name line is no keyword", {"250-STARTTLS", "250 SIZE"}, false, false, false},
      {"a keyword inside a line", {"250-peer.test", "250 X-STARTTLS-NOT"}, false, false, false},
      {"short lines", {"250-peer.test", "250-", "250"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TSmtpExtensions offered = ParseEhloReply(c.lines);
    EXPECT_EQ(offered.StartTls, c.startTls);
    EXPECT_EQ(offered.AuthPlain, c.plain);
    EXPECT_EQ(offered.AuthLogin, c.login);
  }
}

TEST(SmtpGreetingTest, CredentialsAreBase64OfTheirBytes) {
  EXPECT_EQ(PlainCredentials("user", "pass"), "AHVzZXIAcGFzcw==");
  EXPECT_EQ(PlainCredentials("", ""), "AAA=");
  EXPECT_EQ(Base64Text(""), "");
  EXPECT_EQ(Base64Text("fido@example.org"), "Zmlkb0BleGFtcGxlLm9yZw==");
  // Longer than one 57-byte piece: the pieces join into one text.
  std::string expected;
  for (int i = 0; i < 26; ++i) expected += "eHh4";  // "xxx"
  EXPECT_EQ(Base64Text(std::string(79, 'x')), expected + "eA==");
  // The longest log-in still fits one command line (253 characters).
  EXPECT_LE(std::string("AUTH PLAIN " + PlainCredentials(std::string(79, 'u'), std::string(79, 'p'))).size(), 253u);
}

}  // namespace
