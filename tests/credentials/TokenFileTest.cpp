// The token file: what is written comes back, its mode is 0600, and a file
// that is not one of ours is read as damaged, never half taken.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "netferry/credentials/TokenFile.h"
#include "tests/fixtures/TempDir.h"

namespace {

TEST(TokenFile, WhatIsWrittenIsReadBackFromAFileOfItsOwnersOnly) {
  fixtures::TTempDir dir;
  const std::string path = dir / "OAUTH.TOK";
  const TStoredTokens tokens{"ya29.access", "1//refresh", 1799999999, "https://t.example/token", "client-1"};
  ASSERT_TRUE(WriteTokenFile(path, tokens));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TStoredTokens read;
  ASSERT_EQ(ReadTokenFile(path, read), TTokenFileRead::Read);
  EXPECT_EQ(read.AccessToken, tokens.AccessToken);
  EXPECT_EQ(read.RefreshToken, tokens.RefreshToken);
  EXPECT_EQ(read.ExpiresAt, tokens.ExpiresAt);
  EXPECT_EQ(read.TokenUrl, tokens.TokenUrl);
  EXPECT_EQ(read.ClientId, tokens.ClientId);
  EXPECT_EQ(fixtures::ListNames(dir.Path()), std::vector<std::string>{"OAUTH.TOK"});  // no work file left
}

TEST(TokenFile, AFileThatHoldsNoRefreshTokenIsDamaged) {
  fixtures::TTempDir dir;
  TStoredTokens read;
  EXPECT_EQ(ReadTokenFile(dir / "OAUTH.TOK", read), TTokenFileRead::Missing);
  const std::string cases[] = {
      "",
      "refresh_token=1//r\n",
      R"({"access_token":"a","expires_at":1})",
      R"({"refresh_token":""})",
      R"({"refresh_token":7})",
      R"({"refresh_token":"r")",
      "{\"refresh_token\":\"" + std::string(70 * 1024, 'r') + "\"}",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 60));
    dir.Write("OAUTH.TOK", bytes);
    EXPECT_EQ(ReadTokenFile(dir / "OAUTH.TOK", read), TTokenFileRead::Damaged);
  }
  // Not a file at all.
  fixtures::MakeDirs(dir / "FOLDER.TOK");
  EXPECT_EQ(ReadTokenFile(dir / "FOLDER.TOK", read), TTokenFileRead::Missing);
}

}  // namespace
