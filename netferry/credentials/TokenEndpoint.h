// The requests to the provider's endpoints: the device authorization, the
// poll for the device grant's tokens, and the refresh. Each request is one
// HTTPS POST, bounded by NETTIMEOUT, with the client's id and secret.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "netferry/config/Configuration.h"
#include "netferry/credentials/TokenReplies.h"

struct TOAuthClient {
  TOAuthSettings Settings;
  std::string CaFile;
  uint16_t NetTimeout = 90;
  const std::atomic<bool>* Stop = nullptr;
  // OAUTHCLIENTSECRET, or what OAUTHCLIENTSECRETCMD printed.
  std::string ClientSecret;

  // The settings as the last reading left them.
  explicit TOAuthClient(const std::atomic<bool>* StopFlag = nullptr);
  ~TOAuthClient();
  TOAuthClient(const TOAuthClient&) = delete;
  TOAuthClient& operator=(const TOAuthClient&) = delete;
  // Fills ClientSecret, running OAUTHCLIENTSECRETCMD when it is set: only
  // once a request is to be made. False, with the reason, when the command
  // failed; Stopped when a stop request ended it.
  bool TakeSecret(std::string& Failure, bool& Stopped);
};

// The outcome of one request to the token endpoint: a reply, or no reply
// at all (Failure says why).
struct TTokenAnswer {
  bool Replied = false;
  TTokenReply Reply;
  long Status = 0;
  std::string Failure;
  // The reply as one printable line, for an answer that was no tokens:
  // "the token endpoint answered invalid_client (HTTP 401)".
  std::string Explained() const;
};

bool RequestDeviceAuthorization(const TOAuthClient& Client, TDeviceAuthorization& Out, std::string& Failure);
TTokenAnswer PollDeviceGrant(const TOAuthClient& Client, const std::string& DeviceCode);
TTokenAnswer RefreshTokens(const TOAuthClient& Client, const std::string& RefreshToken);
