// The provider's answers and the token file, from any bytes: the input's
// first byte picks the HTTP status. Whatever is taken holds only what may
// reach a protocol line or the sysop's screen: visible ASCII, bounded.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzHarness.h"
#include "netferry/credentials/TokenFile.h"
#include "netferry/credentials/TokenReplies.h"

namespace {

bool Visible(std::string_view text, std::size_t max) {
  if (text.size() > max) return false;
  for (char c : text)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const long status = data[0] % 2 == 0 ? 200 : 400;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const TTokenReply reply = ReadTokenReply(status, body);
  if (reply.Kind == TTokenReply::TKind::Tokens) {
    fuzz::Check(!reply.AccessToken.empty() && Visible(reply.AccessToken, 16 * 1024));
    fuzz::Check(Visible(reply.RefreshToken, 16 * 1024));
    fuzz::Check(reply.ExpiresIn >= 0 && reply.ExpiresIn <= 86400);
  } else {
    fuzz::Check(reply.AccessToken.empty() && reply.RefreshToken.empty());
  }
  if (reply.Kind == TTokenReply::TKind::Error) fuzz::Check(!reply.Error.empty() && Visible(reply.Error, 64));

  TDeviceAuthorization device;
  std::string failure;
  if (ReadDeviceAuthorization(status, body, device, failure)) {
    fuzz::Check(Visible(device.UserCode, 64) && Visible(device.VerificationUri, 1024));
    fuzz::Check(Visible(device.VerificationUriComplete, 1024));
    fuzz::Check(device.Interval >= 1 && device.ExpiresIn > 0);
  } else {
    fuzz::Check(!failure.empty() && failure.size() < 200);
  }

  const std::string path = fuzz::Folder() + "/OAUTH.TOK";
  fuzz::WriteFile(path, body);
  TStoredTokens stored;
  if (ReadTokenFile(path, stored) == TTokenFileRead::Read) fuzz::Check(!stored.RefreshToken.empty());
  return 0;
}
