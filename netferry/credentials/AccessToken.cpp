#include "netferry/credentials/AccessToken.h"

#include "netferry/credentials/TokenEndpoint.h"
#include "netferry/credentials/TokenFile.h"
#include "platform/files/Files.h"
#include "platform/runtime/Secrets.h"
#include "platform/threads/Clock.h"

namespace {

// A token that runs out within this many seconds could expire between the
// log-in and the server's check of it.
constexpr int64_t MinimumLife = 60;

bool Failed(TSessionToken& out, std::string line) {
  out.Lines.push_back(std::move(line));
  return false;
}

bool Take(TSessionToken& out, const std::atomic<bool>* stop) {
  TOAuthClient client(stop);
  const std::string& path = client.Settings.TokenFile;
  platform::files::TFileLock lock;
  if (!lock.Acquire(TokenLockFile(path)))
    return Failed(out, "-- Token refresh failed: the lock file " + TokenLockFile(path) + " could not be opened");
  TStoredTokens stored;
  struct TWipe {
    TStoredTokens& T;
    ~TWipe() { T.Wipe(); }
  } wipe{stored};
  // Tokens of another endpoint or client would only be refused.
  if (ReadTokenFile(path, stored) != TTokenFileRead::Read || stored.TokenUrl != client.Settings.TokenUrl ||
      stored.ClientId != client.Settings.ClientId)
    return Failed(out, "-- No OAuth 2.0 tokens in " + path + ": run netferry --authorize");
  const int64_t now = platform::clock::UnixSeconds();
  if (!stored.AccessToken.empty() && stored.ExpiresAt - now >= MinimumLife) {
    out.Token = stored.AccessToken;
    return true;
  }

  std::string failure;
  if (!client.TakeSecret(failure, out.Stopped)) return out.Stopped ? false : Failed(out, "-- Token refresh failed: " + failure);
  TTokenAnswer answer = RefreshTokens(client, stored.RefreshToken);
  TTokenReply& reply = answer.Reply;
  if (!answer.Replied && stop && stop->load()) {
    out.Stopped = true;
    return false;
  }
  if (answer.Replied && reply.Kind == TTokenReply::TKind::Error && reply.Error == "invalid_grant")
    return Failed(out, "-- Refresh token refused (invalid_grant): run netferry --authorize again");
  if (!answer.Replied || reply.Kind != TTokenReply::TKind::Tokens)
    return Failed(out, "-- Token refresh failed: " + answer.Explained());

  // The provider may keep the refresh token or rotate it.
  if (!reply.RefreshToken.empty()) {
    platform::WipeText(stored.RefreshToken);
    stored.RefreshToken = std::move(reply.RefreshToken);
  }
  platform::WipeText(stored.AccessToken);
  stored.AccessToken = std::move(reply.AccessToken);
  stored.ExpiresAt = reply.ExpiresIn > 0 ? now + reply.ExpiresIn : 0;
  if (!WriteTokenFile(path, stored))
    return Failed(out, "-- Token refresh failed: the token file " + path + " could not be written");
  out.Lines.push_back("-- Access token refreshed");
  out.Token = stored.AccessToken;
  return true;
}

}  // namespace

TSessionToken TakeAccessToken(const std::atomic<bool>* Stop) {
  TSessionToken out;
  out.Taken = Take(out, Stop);
  return out;
}
