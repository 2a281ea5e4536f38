// The provider's JSON answers: what is taken, and every answer that must
// not be (junk, control characters, a token that could break a protocol
// line, an address that is not one).
#include <gtest/gtest.h>

#include <string>

#include "netferry/credentials/TokenReplies.h"

namespace {

using TKind = TTokenReply::TKind;

TEST(TokenReplies, TheTokenEndpointsAnswersAreTakenOnlyWhenWhole) {
  // At 16385 characters, one more than 16 KiB, a token made of allowed letters still turns the
  // whole answer into Junk.
  const std::string big(16 * 1024 + 1, 'a');
  const struct {
    long Status;
    // The bodies carry JSON escapes, not the control characters themselves. In the raw strings and
    // behind doubled backslashes alike, the reader gets the escape, so the character appears only
    // once the JSON is decoded and has to be caught after that.
    std::string Body;
    TKind Kind;
    std::string Access, Refresh, Error;
    // 0 covers a lifetime that is missing as well as a negative one.
    int64_t ExpiresIn;
  } cases[] = {
      {200, R"({"access_token":"ya29.a-b_c~","token_type":"Bearer","expires_in":3599,"refresh_token":"1//r"})",
       TKind::Tokens, "ya29.a-b_c~", "1//r", "", 3599},
      // A refresh may keep the old refresh token; expires_in may be a text.
      {200, R"({"access_token":"t","token_type":"bearer","expires_in":"1800"})", TKind::Tokens, "t", "", "", 1800},
      {200, R"({"access_token":"t"})", TKind::Tokens, "t", "", "", 0},
      {200, R"({"access_token":"t","expires_in":-5})", TKind::Tokens, "t", "", "", 0},
      {400, R"({"error":"authorization_pending","error_description":"wait"})", TKind::Error, "", "", "authorization_pending", 0},
      {401, R"({"error":"invalid_client"})", TKind::Error, "", "", "invalid_client", 0},
      // What is no usable answer.
      {200, "<html>Service Unavailable</html>", TKind::Junk, "", "", "", 0},
      {200, "", TKind::Junk, "", "", "", 0},
      {200, R"(["access_token","t"])", TKind::Junk, "", "", "", 0},
      {200, R"({"access_token":"t","token_type":"mac"})", TKind::Junk, "", "", "", 0},
      {200, R"({"access_token":"two words"})", TKind::Junk, "", "", "", 0},
      {200, "{\"access_token\":\"t\\r\\nQUIT\"}", TKind::Junk, "", "", "", 0},
      {200, R"({"access_token":"t","refresh_token":"r\u0000"})", TKind::Junk, "", "", "", 0},
      {200, R"({"access_token":")" + big + R"("})", TKind::Junk, "", "", "", 0},
      {200, R"({"access_token":42})", TKind::Junk, "", "", "", 0},
      {400, "{\"error\":\"bad\\u001b[31m\"}", TKind::Junk, "", "", "", 0},
      {400, R"({"error":"invalid_grant")", TKind::Junk, "", "", "", 0},
  };
  for (const auto& c : cases) {
    // Shortened so that the oversized body does not flood a failure message.
    SCOPED_TRACE(c.Body.substr(0, 80));
    const TTokenReply reply = ReadTokenReply(c.Status, c.Body);
    EXPECT_EQ(reply.Kind, c.Kind);
    // Junk rows expect empty fields and a lifetime of 0: a good access token beside a bad refresh
    // token is not handed out either.
    EXPECT_EQ(reply.AccessToken, c.Access);
    EXPECT_EQ(reply.RefreshToken, c.Refresh);
    EXPECT_EQ(reply.Error, c.Error);
    EXPECT_EQ(reply.ExpiresIn, c.ExpiresIn);
  }
}

TEST(TokenReplies, ADeviceAnswerNeedsItsCodesAndAnAddressToPrint) {
  TDeviceAuthorization device;
  std::string failure;
  ASSERT_TRUE(ReadDeviceAuthorization(200,
                                      R"({"device_code":"GmRh-mHG","user_code":"WDJB-MJHT",
      "verification_uri":"https://example.com/device","verification_uri_complete":"https://example.com/device?user_code=WDJB-MJHT",
      "expires_in":1800,"interval":7})",
                                      device, failure))
      << failure;
  EXPECT_EQ(device.DeviceCode, "GmRh-mHG");
  EXPECT_EQ(device.UserCode, "WDJB-MJHT");
  EXPECT_EQ(device.VerificationUri, "https://example.com/device");
  EXPECT_EQ(device.VerificationUriComplete, "https://example.com/device?user_code=WDJB-MJHT");
  EXPECT_EQ(device.ExpiresIn, 1800);
  EXPECT_EQ(device.Interval, 7);

  // verification_url, as some providers name it; five seconds without an
  // interval (RFC 8628 section 3.2).
  ASSERT_TRUE(ReadDeviceAuthorization(
      200, R"({"device_code":"d","user_code":"U","verification_url":"https://g.example/device","expires_in":"900"})",
      device, failure));
  EXPECT_EQ(device.VerificationUri, "https://g.example/device");
  // The object is the one the first answer filled, with an address here and an interval of 7; the
  // empty text and the 5 below show that nothing of it is left over.
  EXPECT_EQ(device.VerificationUriComplete, "");
  EXPECT_EQ(device.Interval, 5);

  const struct {
    long Status;
    // An empty Failure accepts whatever text is given, as long as there is one. The error name
    // with a line break in it is not repeated in the message, which says just "an error". The
    // javascript row uses the raw-string delimiter J because its body contains a closing bracket
    // followed by a quote, which would end a plain raw string early.
    std::string Body, Failure;
  } refused[] = {
      {200, "not json", "the device endpoint's answer is no JSON object (HTTP 200)"},
      {401, R"({"error":"invalid_client"})", "the device endpoint answered invalid_client (HTTP 401)"},
      {400, "{\"error\":\"x\\ny\"}", "the device endpoint answered an error (HTTP 400)"},
      {200, R"({"device_code":"d","verification_uri":"https://x/","expires_in":60})", ""},
      {200, "{\"device_code\":\"d\",\"user_code\":\"A\\u001b[2J\",\"verification_uri\":\"https://x/\",\"expires_in\":60}", ""},
      {200, R"J({"device_code":"d","user_code":"A","verification_uri":"javascript:alert(1)","expires_in":60})J", ""},
      {200, R"({"device_code":"d","user_code":"A","verification_uri":"https://x/"})", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Body);
    // Emptied each time, or the text of the row before would pass for this row's reason.
    failure.clear();
    EXPECT_FALSE(ReadDeviceAuthorization(c.Status, c.Body, device, failure));
    if (!c.Failure.empty()) EXPECT_EQ(failure, c.Failure);
    else EXPECT_FALSE(failure.empty());
  }
}

}  // namespace
