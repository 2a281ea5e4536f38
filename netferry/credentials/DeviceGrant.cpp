#include "netferry/credentials/DeviceGrant.h"

#include "netferry/credentials/TokenFile.h"
#include "platform/files/Files.h"
#include "platform/runtime/Secrets.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Threads.h"

namespace wallclock = platform::clock;

namespace {

// RFC 8628 section 3.5: each slow_down adds five seconds to the interval.
constexpr int64_t SlowDownStep = 5;

std::string Count(int64_t n, const char* unit) { return std::to_string(n) + " " + unit + (n == 1 ? "" : "s"); }

std::string Lifetime(int64_t seconds) {
  return seconds < 60 ? Count(seconds, "second") : Count((seconds + 59) / 60, "minute");
}

const char* const ExpiredLine = "The code expired before the authorization was given: run netferry --authorize again";

// The granted tokens, stored under the lock that refreshes take.
bool Store(const TOAuthClient& client, const TTokenReply& reply) {
  TStoredTokens tokens{reply.AccessToken, reply.RefreshToken,
                       reply.ExpiresIn > 0 ? wallclock::UnixSeconds() + reply.ExpiresIn : 0, client.Settings.TokenUrl,
                       client.Settings.ClientId};
  platform::files::TFileLock lock;
  const bool stored =
      lock.Acquire(TokenLockFile(client.Settings.TokenFile)) && WriteTokenFile(client.Settings.TokenFile, tokens);
  tokens.Wipe();
  return stored;
}

}  // namespace

TGrantEnd RunDeviceGrant(TOAuthClient& Client, const std::function<void(const std::string&)>& Say) {
  std::string failure;
  bool stopped = false;
  TDeviceAuthorization device;
  if (!Client.TakeSecret(failure, stopped) || !RequestDeviceAuthorization(Client, device, failure)) {
    Say("Authorization failed: " + failure);
    return TGrantEnd::Failed;
  }
  Say("Open " + device.VerificationUri + " on any device and enter the code " + device.UserCode);
  if (!device.VerificationUriComplete.empty()) Say("Or open " + device.VerificationUriComplete);
  Say("Waiting for the authorization (the code expires in " + Lifetime(device.ExpiresIn) + ")...");

  const int64_t deadline = wallclock::SteadyMs() + device.ExpiresIn * 1000;
  int64_t interval = device.Interval;
  for (;;) {
    if (wallclock::SteadyMs() + interval * 1000 > deadline) {
      Say(ExpiredLine);
      return TGrantEnd::Expired;
    }
    platform::Sleep(static_cast<uint32_t>(interval * 1000));
    TTokenAnswer answer = PollDeviceGrant(Client, device.DeviceCode);
    const TTokenReply& reply = answer.Reply;
    if (answer.Replied && reply.Kind == TTokenReply::TKind::Tokens) {
      if (reply.RefreshToken.empty()) {
        Say("Authorization failed: the provider gave no refresh token (OAUTHSCOPE may lack the scope for it)");
        return TGrantEnd::Failed;
      }
      const bool stored = Store(Client, reply);
      platform::WipeText(answer.Reply.AccessToken);
      platform::WipeText(answer.Reply.RefreshToken);
      if (!stored) {
        Say("Authorization failed: the token file " + Client.Settings.TokenFile + " could not be written");
        return TGrantEnd::Failed;
      }
      Say("Authorized: the tokens are stored in " + Client.Settings.TokenFile);
      return TGrantEnd::Stored;
    }
    if (answer.Replied && reply.Kind == TTokenReply::TKind::Error) {
      if (reply.Error == "authorization_pending") continue;
      if (reply.Error == "slow_down") {
        interval += SlowDownStep;
        continue;
      }
      // Some providers name the sysop's "no" authorization_declined.
      if (reply.Error == "access_denied" || reply.Error == "authorization_declined") {
        Say("Authorization refused (" + reply.Error + ")");
        return TGrantEnd::Refused;
      }
      if (reply.Error == "expired_token") {
        Say(ExpiredLine);
        return TGrantEnd::Expired;
      }
    }
    Say("Authorization failed: " + answer.Explained());
    return TGrantEnd::Failed;
  }
}
