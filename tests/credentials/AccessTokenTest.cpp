// The session's access token against a real OAuth 2.0 server on loopback
// (tests/peers/OAuthServer.h): the stored token while it lasts, a refresh
// when it runs out within the minute, and two sides refreshing at once
// against a provider that rotates its refresh tokens, neither losing one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/credentials/AccessToken.h"
#include "netferry/credentials/DeviceGrant.h"
#include "netferry/credentials/TokenFile.h"
#include "platform/threads/Clock.h"
#include "tests/fixtures/TempDir.h"
#include "tests/peers/OAuthServer.h"
#include "tests/peers/TlsPeers.h"

namespace {

class AccessToken : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peers::TTestCa::Get().Ready()) << peers::TTestCa::Get().Log(); }
  void TearDown() override { Configuration = TConfiguration(); }

  // The settings of a reading for this server, and the file as a device
  // grant leaves it, its access token made to last expiresIn more seconds.
  void Prepare(peers::TOAuthServer& server, int64_t expiresIn) {
    ASSERT_TRUE(server.Running()) << server.Log();
    TOAuthSettings oauth;
    oauth.DeviceUrl = server.DeviceUrl();
    oauth.TokenUrl = server.TokenUrl();
    oauth.ClientId = "netferry-test";
    oauth.TokenFile = dir / "OAUTH.TOK";
    Configuration.OAuth = oauth;
    Configuration.TlsCaFile = peers::TTestCa::Get().CaFile();
    Configuration.NetTimeout = 20;
    if (ReadTokenFile(oauth.TokenFile, granted) != TTokenFileRead::Read) {
      TOAuthClient client;
      ASSERT_EQ(RunDeviceGrant(client, [](const std::string&) {}), TGrantEnd::Stored);
      ASSERT_EQ(ReadTokenFile(oauth.TokenFile, granted), TTokenFileRead::Read);
    }
    granted.AccessToken = "stored-access";
    granted.ExpiresAt = platform::clock::UnixSeconds() + expiresIn;
    ASSERT_TRUE(WriteTokenFile(oauth.TokenFile, granted));
  }
  // The refreshes the server was asked for.
  static std::vector<std::string> Refreshes(const peers::TOAuthServer& server) {
    std::vector<std::string> refreshes;
    for (const std::string& request : server.Requests())
      if (request.starts_with("token refresh_token")) refreshes.push_back(request);
    return refreshes;
  }
  TStoredTokens Stored() {
    TStoredTokens tokens;
    EXPECT_EQ(ReadTokenFile(dir / "OAUTH.TOK", tokens), TTokenFileRead::Read);
    return tokens;
  }

  fixtures::TTempDir dir;
  TStoredTokens granted;
};

TEST_F(AccessToken, TheStoredTokenServesWhileItLastsAMinuteThenARefreshReplacesIt) {
  peers::TOAuthOptions options;
  options.Pending = 0;
  peers::TOAuthServer server(options);
  Prepare(server, 61);
  const std::size_t issued = server.AccessTokens().size();
  TSessionToken token = TakeAccessToken(nullptr);
  ASSERT_TRUE(token.Taken);
  EXPECT_EQ(token.Token, "stored-access");
  EXPECT_TRUE(token.Lines.empty());
  EXPECT_TRUE(Refreshes(server).empty());

  // Valid for less than a minute: refreshed, the new token stored first;
  // the provider keeps its refresh token, and so does the file.
  Prepare(server, 59);
  const std::string refresh = Stored().RefreshToken;
  token = TakeAccessToken(nullptr);
  ASSERT_TRUE(token.Taken) << testing::PrintToString(token.Lines);
  EXPECT_EQ(token.Lines, std::vector<std::string>{"-- Access token refreshed"});
  ASSERT_EQ(server.AccessTokens().size(), issued + 1);
  EXPECT_EQ(token.Token, server.AccessTokens().back());
  const TStoredTokens after = Stored();
  EXPECT_EQ(after.AccessToken, token.Token);
  EXPECT_EQ(after.RefreshToken, refresh);
  EXPECT_GE(after.ExpiresAt, platform::clock::UnixSeconds() + 3500);
  EXPECT_EQ(Refreshes(server), std::vector<std::string>{"token refresh_token ok"});
}

// Every access token lasts under a minute, so every call refreshes, and
// each refresh makes the one before it void: a refresh that ran beside
// another, or that lost the other's new refresh token, is refused.
TEST_F(AccessToken, TwoSidesRefreshingAtOnceNeverLoseARotatedRefreshToken) {
  peers::TOAuthOptions options;
  options.Pending = 0;
  options.Rotate = true;
  options.ExpiresIn = 30;
  options.TokenDelayMs = 100;  // the two sides' requests would overlap
  peers::TOAuthServer server(options);
  Prepare(server, 0);
  constexpr int Rounds = 4;
  std::vector<std::string> lines[2];
  std::atomic<int> taken{0};
  std::thread sides[2];
  for (int side = 0; side < 2; ++side)
    sides[side] = std::thread([&, side] {
      for (int round = 0; round < Rounds; ++round) {
        TSessionToken token = TakeAccessToken(nullptr);
        if (token.Taken) ++taken;
        lines[side].insert(lines[side].end(), token.Lines.begin(), token.Lines.end());
      }
    });
  for (std::thread& side : sides) side.join();
  EXPECT_EQ(taken.load(), 2 * Rounds);
  for (const auto& seen : lines)
    EXPECT_EQ(seen, std::vector<std::string>(Rounds, "-- Access token refreshed"));
  EXPECT_EQ(Refreshes(server), std::vector<std::string>(2 * Rounds, "token refresh_token ok"));
  EXPECT_EQ(Stored().RefreshToken, server.RefreshTokens().back());
}

}  // namespace
