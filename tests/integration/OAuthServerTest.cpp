// The tests' OAuth 2.0 authorization server answers as a provider does,
// asked by curl over TLS with the tests' authority: the program's tests
// rely on each of these answers, so each is shown here without the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/integration/Texts.h"
#include "tests/peers/OAuthServer.h"
#include "tests/peers/TlsPeers.h"

namespace {

using TLines = std::vector<std::string>;
using peers::TOAuthOptions;
using peers::TOAuthServer;

// A default-made one stands for a failed exchange, so a test that expects a time-out compares
// Status with 0, while an HTTP refusal such as 400 keeps its status and its Body.
struct TAnswer {
  int Status = 0;  // the HTTP status; 0: no answer (curl's time-out)
  std::string Body;
};

// One POST of the form, as a client would send it; user: "ID:SECRET" for
// HTTP Basic.
TAnswer Post(const std::string& url, const std::string& form, const std::string& user = {}, int maxSeconds = 15) {
  // The -w format makes curl write a line feed and the status after the body. Without -f, curl
  // exits with 0 for a 400 or 401 too, so refusals reach the caller as answers. --data-raw makes
  // the request a POST and sends the form untouched, so callers must have percent-encoded it
  // already.
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "--cacert", peers::TTestCa::Get().CaFile(), "--max-time",
                                std::to_string(maxSeconds), "-w", "\n%{http_code}", "--data-raw", form};
  if (!user.empty()) argv.insert(argv.end(), {"--user", user});
  argv.push_back(url);
  peers::TChildProcess curl(argv, false);
  const int status = curl.Wait();
  const std::string& out = curl.Output();
  const std::size_t lf = out.rfind('\n');
  // A time-out gives curl a non-zero exit code and so ends here as Status 0. The test for a
  // negative status comes first, as the W macros are meant only for a real wait status.
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || lf == std::string::npos) return {};
  // The last line feed is the one -w added, whatever line feeds the body holds: {"error":
  // "slow_down"}, a line feed and 400 become Status 400 and the JSON alone as Body.
  return {std::stoi(out.substr(lf + 1)), out.substr(0, lf)};
}

// Encoded by hand, %3A for each colon, because Post encodes nothing.
const std::string DeviceGrant = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code";

class OAuthServerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test's body, so no server is started without
  // the CA that curl is told to verify against.
  void SetUp() override { ASSERT_TRUE(peers::TTestCa::Get().Ready()) << peers::TTestCa::Get().Log(); }

  // A device code of the server's, asked for as the program does.
  static std::string DeviceCode(TOAuthServer& server, const std::string& client = "client_id=netferry-test") {
    const TAnswer device = Post(server.DeviceUrl(), client + "&scope=mail+offline");
    // EXPECT rather than ASSERT: the fatal macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(device.Status, 200) << device.Body << server.Log();
    // The code is read from the server's own record, not parsed out of the JSON; the newest one
    // belongs to the request just made. With no code recorded the result is empty, since back() on
    // an empty list is undefined.
    return server.DeviceCodes().empty() ? std::string() : server.DeviceCodes().back();
  }
  static TAnswer Poll(TOAuthServer& server, const std::string& code,
                      const std::string& client = "client_id=netferry-test") {
    // The client is named in the form; a test that names it by HTTP Basic alone has to call Post
    // itself.
    return Post(server.TokenUrl(), DeviceGrant + "&" + client + "&device_code=" + code);
  }
  static TAnswer Refresh(TOAuthServer& server, const std::string& token) {
    return Post(server.TokenUrl(), "grant_type=refresh_token&client_id=netferry-test&refresh_token=" + token);
  }
  // The requests' lines without the polls' gaps.
  static TLines Outcomes(const TOAuthServer& server) {
    TLines lines = server.Requests();
    for (std::string& line : lines) {
      // A last word of digits only is cut off with its blank: "token device_code pending 3"
      // becomes "token device_code pending", and a line that already ends in "pending" stays. The
      // gaps depend on real time and could not be compared.
      const std::size_t blank = line.rfind(' ');
      if (line.starts_with("token device_code ") &&
          line.find_first_not_of("0123456789", blank + 1) == std::string::npos)
        line.erase(blank);
    }
    return lines;
  }
};

}  // namespace

TEST_F(OAuthServerTest, TheDeviceGrantPendsThenSlowsDownThenIssuesTokensOnce) {
  // Interval 0 lets the first polls follow each other without a wait, so the pending and the
  // slow_down answers come from their counts and not from timing.
  TOAuthServer server({.Pending = 1, .SlowDowns = 1, .Interval = 0});
  ASSERT_TRUE(server.Running()) << server.Log();
  const TAnswer device = Post(server.DeviceUrl(), "client_id=netferry-test&scope=mail+offline");
  ASSERT_EQ(device.Status, 200) << device.Body;
  ASSERT_EQ(server.UserCodes().size(), 1u);
  const std::string user = server.UserCodes()[0];
  EXPECT_TRUE(Holds(device.Body, "\"verification_uri\": \"" + server.VerifyUrl() + "\"")) << device.Body;
  EXPECT_TRUE(Holds(device.Body, "\"verification_uri_complete\": \"" + server.VerifyUrl() + "?user_code=" + user))
      << device.Body;
  EXPECT_TRUE(Holds(device.Body, "\"expires_in\": 900, \"interval\": 0")) << device.Body;
  const std::string code = server.DeviceCodes().at(0);

  EXPECT_TRUE(Holds(Poll(server, code).Body, "\"error\": \"authorization_pending\""));
  EXPECT_TRUE(Holds(Poll(server, code).Body, "\"error\": \"slow_down\""));
  // The slow_down raised the interval to 5 s: a poll at once is too soon.
  EXPECT_TRUE(Holds(Poll(server, code).Body, "\"error\": \"slow_down\""));
  // The answer to an early poll is the same slow_down error as the scripted one; only the server's
  // record tells the two apart. The form's "+" has been decoded to a blank in the scope.
  EXPECT_EQ(Outcomes(server), (TLines{"device client_id=netferry-test scope=mail offline", "token device_code pending",
                                      "token device_code slow_down", "token device_code early"}));
}

TEST_F(OAuthServerTest, ThePollAfterTheIntervalGetsTokensAndTheCodeIsUsedOnce) {
  TOAuthServer server({.Pending = 0, .Interval = 0, .ExpiresIn = 42});
  ASSERT_TRUE(server.Running()) << server.Log();
  const std::string code = DeviceCode(server);
  const TAnswer tokens = Poll(server, code);
  ASSERT_EQ(tokens.Status, 200) << tokens.Body;
  ASSERT_EQ(server.AccessTokens().size(), 1u);
  ASSERT_EQ(server.RefreshTokens().size(), 1u);
  EXPECT_EQ(server.AccessTokens()[0].size(), 1500u);
  EXPECT_EQ(server.RefreshTokens()[0].size(), 512u);
  EXPECT_TRUE(Holds(tokens.Body, "\"access_token\": \"" + server.AccessTokens()[0] + "\"")) << tokens.Body;
  EXPECT_TRUE(Holds(tokens.Body, "\"token_type\": \"Bearer\", \"expires_in\": 42")) << tokens.Body;
  EXPECT_TRUE(Holds(tokens.Body, "\"refresh_token\": \"" + server.RefreshTokens()[0] + "\"")) << tokens.Body;
  // A spent code and one never issued get the same error.
  EXPECT_TRUE(Holds(Poll(server, code).Body, "\"error\": \"invalid_grant\""));
  EXPECT_TRUE(Holds(Poll(server, "unknown").Body, "\"error\": \"invalid_grant\""));
  // A second code is a grant of its own, with tokens of its own.
  ASSERT_EQ(Poll(server, DeviceCode(server)).Status, 200);
  EXPECT_EQ(server.AccessTokens().size(), 2u);
  EXPECT_NE(server.AccessTokens()[0], server.AccessTokens()[1]);
}

TEST_F(OAuthServerTest, PollsSoonerThanTheIntervalAndTheGrantsEndings) {
  const struct {
    // Members are named in their order of declaration, as designated initializers require.
    TOAuthOptions Options;
    // At least 1, or the answer checked below would be the empty one with Status 0.
    int Polls;
    // The record of the polls alone, without the device request before them.
    TLines Outcomes;
    std::string LastError;
  } cases[] = {
      {{.Pending = 3, .Interval = 1}, 2, {"token device_code pending", "token device_code early"}, "slow_down"},
      {{.Pending = 0, .DeviceEnd = "access_denied", .Interval = 0}, 1, {"token device_code access_denied"},
       "access_denied"},
      {{.Pending = 0, .DeviceEnd = "expired_token", .Interval = 0}, 1, {"token device_code expired_token"},
       "expired_token"},
      {{.Pending = 0, .DeviceExpiresIn = 0}, 1, {"token device_code expired_token"}, "expired_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.LastError + " after " + std::to_string(c.Polls));
    TOAuthServer server(c.Options);
    ASSERT_TRUE(server.Running()) << server.Log();
    const std::string code = DeviceCode(server);
    TAnswer last;
    // The row with Interval 1 needs its second poll within a second of the first. Its first poll
    // is pending although it directly follows the device request, so the interval counts between
    // polls.
    for (int i = 0; i < c.Polls; ++i) last = Poll(server, code);
    EXPECT_EQ(last.Status, 400);
    EXPECT_TRUE(Holds(last.Body, "\"error\": \"" + c.LastError + "\"")) << last.Body;
    TLines outcomes = Outcomes(server);
    // DeviceCode's own request is the first line, and the table does not list it.
    outcomes.erase(outcomes.begin());
    EXPECT_EQ(outcomes, c.Outcomes);
    EXPECT_TRUE(server.AccessTokens().empty());
  }
}

TEST_F(OAuthServerTest, AClientSecretIsWantedInTheFormOrByBasicAtBothEndpoints) {
  TOAuthServer server({.ClientSecret = "s3cret", .Pending = 0, .Interval = 0});
  ASSERT_TRUE(server.Running()) << server.Log();
  EXPECT_EQ(Post(server.DeviceUrl(), "client_id=netferry-test&scope=x").Status, 401);
  EXPECT_EQ(Post(server.DeviceUrl(), "client_id=other&client_secret=s3cret&scope=x").Status, 401);
  EXPECT_EQ(Post(server.DeviceUrl(), "scope=x", "netferry-test:wrong").Status, 401);
  const std::string code = DeviceCode(server, "client_id=netferry-test&client_secret=s3cret");
  // Poll sends the id without the secret. This refusal must not use up the code, as the next
  // request redeems the same one.
  EXPECT_EQ(Poll(server, code).Status, 401);
  EXPECT_EQ(Post(server.TokenUrl(), DeviceGrant + "&device_code=" + code, "netferry-test:s3cret").Status, 200);
  EXPECT_EQ(Outcomes(server),
            (TLines{"device invalid_client", "device invalid_client", "device invalid_client",
                    "device client_id=netferry-test scope=mail offline", "token device_code invalid_client",
                    "token device_code ok"}));
}

TEST_F(OAuthServerTest, RefreshesKeepOrRotateTheRefreshTokenAndARevokeRefusesThem) {
  for (const bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotate" : "keep");
    TOAuthServer server({.Pending = 0, .Interval = 0, .Rotate = rotate});
    ASSERT_TRUE(server.Running()) << server.Log();
    ASSERT_EQ(Poll(server, DeviceCode(server)).Status, 200);
    const std::string first = server.RefreshTokens().at(0);

    const TAnswer refreshed = Refresh(server, first);
    ASSERT_EQ(refreshed.Status, 200) << refreshed.Body;
    ASSERT_EQ(server.AccessTokens().size(), 2u);
    EXPECT_TRUE(Holds(refreshed.Body, server.AccessTokens()[1]));
    // The answer names a refresh token only when it is a new one; a client that finds none has to
    // keep the old.
    EXPECT_EQ(Holds(refreshed.Body, "refresh_token"), rotate) << refreshed.Body;
    EXPECT_EQ(server.RefreshTokens().size(), rotate ? 2u : 1u);
    // A rotated token is refused from then on; a kept one stays good.
    EXPECT_EQ(Refresh(server, first).Status, rotate ? 400 : 200);
    // With rotation this is the second token, issued by the first refresh; the refused attempt in
    // between added none. Without rotation it is still the first.
    const std::string current = server.RefreshTokens().back();
    EXPECT_EQ(Refresh(server, current).Status, 200);

    ASSERT_TRUE(server.Revoke()) << server.Log();
    // Asked for afresh, because the refresh just before may have rotated again. An older token
    // would be refused for its rotation and prove nothing about the revoke.
    const TAnswer refused = Refresh(server, server.RefreshTokens().back());
    EXPECT_EQ(refused.Status, 400);
    EXPECT_TRUE(Holds(refused.Body, "\"error\": \"invalid_grant\"")) << refused.Body;
    // A new grant's refresh token is good again.
    ASSERT_EQ(Poll(server, DeviceCode(server)).Status, 200);
    EXPECT_EQ(Refresh(server, server.RefreshTokens().back()).Status, 200);
  }
}

TEST_F(OAuthServerTest, AStalledEndpointNeverAnswersAndAJunkOneAnswersNoJson) {
  for (const std::string endpoint : {"device", "token"}) {
    SCOPED_TRACE(endpoint);
    TOAuthServer stalls({.Stall = endpoint});
    TOAuthServer junk({.Junk = endpoint});
    ASSERT_TRUE(stalls.Running() && junk.Running()) << stalls.Log() << junk.Log();
    const std::string url = endpoint == "device" ? stalls.DeviceUrl() : stalls.TokenUrl();
    // Two seconds instead of 15 keep the wait short, as this request is bound to run into curl's
    // limit.
    EXPECT_EQ(Post(url, "client_id=netferry-test&grant_type=refresh_token", {}, 2).Status, 0);
    const TAnswer answer = Post(endpoint == "device" ? junk.DeviceUrl() : junk.TokenUrl(),
                                "client_id=netferry-test&grant_type=refresh_token");
    EXPECT_EQ(answer.Status, 200);
    // The status is 200, so only the body shows that this is no proper answer; it carries a
    // terminal escape sequence as well as HTML.
    EXPECT_TRUE(answer.Body.starts_with("<html>\x1b[2J")) << answer.Body;
    const std::string line = endpoint == "device" ? "device" : "token refresh_token";
    // A stalled request is recorded though it is never answered.
    EXPECT_EQ(stalls.Requests(), TLines{line + " stall"});
    EXPECT_EQ(junk.Requests(), TLines{line + " junk"});
  }
  // The same, asked for while the server runs.
  TOAuthServer later;
  ASSERT_TRUE(later.Running()) << later.Log();
  const std::string form = "client_id=netferry-test&grant_type=refresh_token&refresh_token=unknown";
  // The ordinary refusal comes first, so the changes seen with the same form afterwards are due to
  // the switches alone.
  EXPECT_EQ(Post(later.TokenUrl(), form).Status, 400);
  ASSERT_TRUE(later.JunkFromNow("token"));
  EXPECT_TRUE(Post(later.TokenUrl(), form).Body.starts_with("<html>"));
  // The stall takes the place of the junk set before it.
  ASSERT_TRUE(later.StallFromNow("token"));
  EXPECT_EQ(Post(later.TokenUrl(), form, {}, 2).Status, 0);
  EXPECT_EQ(later.Requests(), (TLines{"token refresh_token invalid_grant", "token refresh_token junk",
                                      "token refresh_token stall"}));
}
