// The token file (OAUTHTOKENFILE): the refresh token and the current
// access token with its expiry, as one JSON object, readable by its owner
// only and replaced in one step, so that a crash leaves the old tokens or
// the new ones. Its lock file beside it (the name + ".LCK") makes one
// refresh at a time, among the threads of a run and among runs.
#pragma once
#include <cstdint>
#include <string>

struct TStoredTokens {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;  // Unix seconds; 0: unknown, refresh at the next use
  // Whose tokens they are: tokens of another endpoint or client are no use.
  std::string TokenUrl;
  std::string ClientId;
  void Wipe();
};

enum class TTokenFileRead : uint8_t { Read, Missing, Damaged };

TTokenFileRead ReadTokenFile(const std::string& Path, TStoredTokens& Out);
bool WriteTokenFile(const std::string& Path, const TStoredTokens& Tokens);
std::string TokenLockFile(const std::string& Path);
