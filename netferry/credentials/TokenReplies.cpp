/*
 * Turns the JSON answers of the device and token endpoints into checked values. Both readers parse
 * the body, go by the HTTP status, pick out the members they need and test them before reporting
 * success. A device answer that fails gives false with a reason, while a token answer that fails
 * is returned as Junk, without any text from the provider.
 */
#include "netferry/credentials/TokenReplies.h"

#include <algorithm>

#include "netferry/credentials/JsonMembers.h"

using json = nlohmann::json;
using credentials_detail::TextMember;

namespace {

constexpr std::size_t MaxToken = 16 * 1024;
constexpr std::size_t MaxAddress = 1024;
constexpr std::size_t MaxCode = 64;

// Spaces, control characters and bytes outside ASCII fail, whether char is signed or not. An empty
// text fails too, so callers that allow one test for it separately.
bool Printable(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// A token as RFC 6750 allows it, and the RFC 6749 refresh token's
// characters (visible ASCII): nothing that could break a protocol line.
bool TokenText(std::string_view text) { return Printable(text, MaxToken); }

bool HttpsAddress(std::string_view text) {
  return Printable(text, MaxAddress) && (text.starts_with("https://") || text.starts_with("http://"));
}

// A number of seconds as a number or as a text of digits (some providers
// send "1800"), within a day; fallback when missing or out of range.
int64_t Seconds(const json& object, const char* name, int64_t fallback) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  // Stays -1 for a member of another type or a malformed text, which the range test below turns
  // into the fallback.
  int64_t value = -1;
  if (it->is_number_integer()) value = it->get<int64_t>();
  else if (it->is_string()) {
    const std::string digits = it->get<std::string>();
    // Six digits are enough for 86400 and keep stoll from overflowing. "1800" gives 1800, while
    // "-5" and "30s" leave -1.
    if (!digits.empty() && digits.size() <= 6 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      value = std::stoll(digits);
  }
  // 90000 is more than a day and gives the fallback, not 86400.
  return value >= 0 && value <= 86400 ? value : fallback;
}

json Parsed(std::string_view body) {
  json object = json::parse(body.begin(), body.end(), nullptr, false);
  // Arrays, plain values and parse errors all become null, so one is_object test is enough for the
  // callers.
  return object.is_object() ? object : json();
}

}  // namespace

bool ReadDeviceAuthorization(long Status, std::string_view Body, TDeviceAuthorization& Out, std::string& Failure) {
  const json object = Parsed(Body);
  if (!object.is_object()) {
    Failure = "the device endpoint's answer is no JSON object (HTTP " + std::to_string(Status) + ")";
    return false;
  }
  if (Status != 200) {
    const std::string error = TextMember(object, "error");
    // The provider's error code goes into the message only when it is short and printable.
    Failure = "the device endpoint answered " + (Printable(error, MaxCode) ? error : "an error") + " (HTTP " +
              std::to_string(Status) + ")";
    return false;
  }
  Out.DeviceCode = TextMember(object, "device_code");
  Out.UserCode = TextMember(object, "user_code");
  // Some providers name it verification_url.
  Out.VerificationUri = TextMember(object, "verification_uri");
  if (Out.VerificationUri.empty()) Out.VerificationUri = TextMember(object, "verification_url");
  Out.VerificationUriComplete = TextMember(object, "verification_uri_complete");
  // This address is optional, so an unusable one is dropped and the answer still counts.
  if (!HttpsAddress(Out.VerificationUriComplete)) Out.VerificationUriComplete.clear();
  Out.ExpiresIn = Seconds(object, "expires_in", 0);
  // A missing interval gives 5 and an interval of 0 gives 1, so a caller that waits this long
  // always pauses between polls.
  Out.Interval = std::max<int64_t>(1, Seconds(object, "interval", 5));
  // Out is already filled here; its values may be used only when the result is true.
  if (!TokenText(Out.DeviceCode) || !Printable(Out.UserCode, MaxCode) || !HttpsAddress(Out.VerificationUri) ||
      Out.ExpiresIn <= 0) {
    Failure = "the device endpoint's answer lacks a usable device_code, user_code, verification_uri or expires_in";
    return false;
  }
  return true;
}

TTokenReply ReadTokenReply(long Status, std::string_view Body) {
  TTokenReply reply;
  const json object = Parsed(Body);
  if (!object.is_object()) return reply;
  if (Status == 200) {
    reply.AccessToken = TextMember(object, "access_token");
    reply.RefreshToken = TextMember(object, "refresh_token");
    reply.ExpiresIn = Seconds(object, "expires_in", 0);
    const std::string type = TextMember(object, "token_type");
    // A missing token_type is taken as bearer.
    const bool bearer = type.empty() || type == "Bearer" || type == "bearer";
    // A refresh token may be missing, but an unusable one spoils the whole reply. The reset then
    // drops the access token as well, so nothing unchecked is handed out.
    if (bearer && TokenText(reply.AccessToken) && (reply.RefreshToken.empty() || TokenText(reply.RefreshToken)))
      reply.Kind = TTokenReply::TKind::Tokens;
    else
      reply = TTokenReply();
    return reply;
  }
  reply.Error = TextMember(object, "error");
  // HTTP 400 with the error "invalid_grant" becomes Error; a JSON object without a usable error
  // code stays Junk.
  if (Printable(reply.Error, MaxCode)) reply.Kind = TTokenReply::TKind::Error;
  else reply.Error.clear();
  return reply;
}
