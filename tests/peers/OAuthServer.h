// An OAuth 2.0 authorization server for tests (Python's http.server behind
// ssl, the Loopback certificate of the tests' private authority) on a
// port-0 loopback listener: the device authorization grant (RFC 8628) at
// /device and the token endpoint at /token (the device_code and
// refresh_token grants, RFC 6749 section 6), answering as a provider does.
// Every token it issues is random and as long as real ones; the access
// tokens go to a file the mail peers accept them from. Every wait is
// bounded as in Peers.h.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/Peers.h"

namespace peers {

struct TOAuthOptions {
  // Both endpoints want this client, and the secret when one is set (in the
  // form or by HTTP Basic); anything else gets 401 invalid_client.
  std::string ClientId = "netferry-test";
  std::string ClientSecret{};
  // The polls of a device code answered authorization_pending, then those
  // answered slow_down, before the grant ends as DeviceEnd says: "grant"
  // (tokens), "access_denied", "authorization_declined" (the same "no" in
  // another provider's word) or "expired_token".
  int Pending = 1;
  int SlowDowns = 0;
  std::string DeviceEnd = "grant";
  // The device answer's interval in seconds. A poll sooner than the
  // interval in force after the one before is answered slow_down without
  // counting as one of the above, as providers do; every slow_down raises
  // the interval by 5 s (RFC 8628 section 3.5).
  int Interval = 1;
  // The device answer has verification_uri_complete.
  bool Complete = true;
  // expires_in of the access tokens, and of the device code.
  int ExpiresIn = 3600;
  int DeviceExpiresIn = 900;
  // Each refresh answers a new refresh token and refuses the old one from
  // then on (invalid_grant); without, a refresh answers no refresh token,
  // and the one the client has stays good.
  bool Rotate = false;
  // "device" or "token": that endpoint reads the request and never answers
  // while the server runs (Stall), or answers 200 with bytes that are no
  // JSON, control characters among them (Junk).
  std::string Stall{};
  std::string Junk{};
  // The token endpoint answers each request after so many milliseconds,
  // as a busy provider does: two clients asking at once overlap.
  int TokenDelayMs = 0;
};

class TOAuthServer {
 public:
  explicit TOAuthServer(const TOAuthOptions& options = {});
  bool Running() const { return port_ != 0; }
  // What the script printed: its port, then any error.
  std::string Log() const { return process_ ? process_->Output() : std::string(); }
  uint16_t Port() const { return port_; }
  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string DeviceUrl() const { return BaseUrl() + "/device"; }
  std::string TokenUrl() const { return BaseUrl() + "/token"; }
  // verification_uri; verification_uri_complete is it with "?user_code=CODE".
  std::string VerifyUrl() const { return BaseUrl() + "/verify"; }
  // Every access token issued so far, one a line (TSmtpOptions::TokenFile,
  // TPop3Options::TokenFile).
  std::string IssuedFile() const { return dir_ / "issued"; }
  // What it issued so far, in order.
  std::vector<std::string> AccessTokens() const;
  std::vector<std::string> RefreshTokens() const;
  std::vector<std::string> DeviceCodes() const;
  std::vector<std::string> UserCodes() const;
  // One line a request, in order, written before it is answered:
  //  "device client_id=ID scope=SCOPE" (the scope the rest of the line),
  //  "device invalid_client",
  //  "token device_code pending|slow_down|early|ok|access_denied|authorization_declined|expired_token GAPMS"
  //    (early: sooner than the interval, answered slow_down; GAPMS: the
  //    milliseconds since the device code's previous poll, the first since
  //    the device answer),
  //  "token device_code invalid_grant", "token refresh_token ok|invalid_grant",
  //  "token GRANT invalid_client", "token GRANT unsupported_grant_type",
  //  "device stall|junk", "token GRANT stall|junk" (GRANT: device_code,
  //  refresh_token or what else the request named).
  std::vector<std::string> Requests() const;
  // Every refresh token issued so far is refused from now on; true once
  // the server has done so.
  bool Revoke() { return Command("revoke"); }
  // From now on the endpoint ("device" or "token") stalls or answers junk
  // as TOAuthOptions::Stall and Junk say; true once it does.
  bool StallFromNow(const std::string& endpoint) { return Command("stall " + endpoint); }
  bool JunkFromNow(const std::string& endpoint) { return Command("junk " + endpoint); }

 private:
  bool Command(const std::string& line);
  TTempDir dir_;
  std::unique_ptr<TChildProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace peers
