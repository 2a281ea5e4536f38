// The provider's answers, read from their JSON (RFC 8628 section 3.2, RFC
// 6749 sections 5.1 and 5.2). Every text is checked before it is taken:
// what is printed (the address, the user code) is printable ASCII, a
// token is made of the characters a token may hold, and all are bounded.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The answer of the device authorization endpoint.
struct TDeviceAuthorization {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationUri;
  std::string VerificationUriComplete;  // empty when the provider gives none
  int64_t ExpiresIn = 0;                // seconds the codes stay valid
  int64_t Interval = 5;                 // seconds between polls
};

// False, with the reason in Failure, when the answer is not one.
bool ReadDeviceAuthorization(long Status, std::string_view Body, TDeviceAuthorization& Out, std::string& Failure);

// The answer of the token endpoint.
struct TTokenReply {
  enum class TKind : uint8_t { Tokens, Error, Junk } Kind = TKind::Junk;
  std::string AccessToken;
  std::string RefreshToken;  // empty when the provider kept the old one
  int64_t ExpiresIn = 0;     // 0 when the provider did not say
  // For Error: the error code ("authorization_pending", "invalid_grant",
  // ...), printable and at most 64 characters.
  std::string Error;
};

TTokenReply ReadTokenReply(long Status, std::string_view Body);
