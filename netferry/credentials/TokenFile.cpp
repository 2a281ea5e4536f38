/*
 * Loads and saves the OAuth tokens as a small JSON object. A reading succeeds only when it finds a
 * refresh token; a writing prepares the whole text and then replaces the file with one commit.
 * Neither takes the lock, so a caller that refreshes has to hold the lock file around its reading,
 * request and writing.
 */
#include "netferry/credentials/TokenFile.h"

#include "netferry/credentials/JsonMembers.h"
#include "platform/files/Files.h"
#include "platform/runtime/Secrets.h"

using json = nlohmann::json;
using credentials_detail::TextMember;
using credentials_detail::WipeTextMembers;
namespace files = platform::files;

namespace {

// Far more than two tokens of today's providers.
constexpr int64_t MaxFile = 64 * 1024;

}  // namespace

void TStoredTokens::Wipe() {
  platform::WipeText(AccessToken);
  platform::WipeText(RefreshToken);
}

std::string TokenLockFile(const std::string& Path) { return Path + ".LCK"; }

TTokenFileRead ReadTokenFile(const std::string& Path, TStoredTokens& Out) {
  if (!files::FileExists(Path)) return TTokenFileRead::Missing;
  files::TFile file;
  if (!file.Open(Path, files::TFile::fmRead) || !file.IsRegular()) return TTokenFileRead::Damaged;
  const int64_t size = file.Size();
  // An empty file counts as damaged, not as missing. The upper bound also limits the buffer
  // allocated next.
  if (size <= 0 || size > MaxFile) return TTokenFileRead::Damaged;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  const bool whole = file.Read(bytes.data(), bytes.size()) == size;
  // Parsing without exceptions gives a discarded value for bad JSON, and a short read gives null;
  // the object test below catches both.
  json object = whole ? json::parse(bytes, nullptr, false) : json();
  platform::WipeText(bytes);
  if (!object.is_object()) return TTokenFileRead::Damaged;
  platform::KeepSecretsOutOfDumps();
  Out.AccessToken = TextMember(object, "access_token");
  Out.RefreshToken = TextMember(object, "refresh_token");
  const auto expires = object.find("expires_at");
  // A missing expiry, or one that is no integer, becomes 0, which means unknown.
  Out.ExpiresAt = expires != object.end() && expires->is_number_integer() ? expires->get<int64_t>() : 0;
  Out.TokenUrl = TextMember(object, "token_url");
  Out.ClientId = TextMember(object, "client_id");
  WipeTextMembers(object);
  // An access token alone cannot be renewed, so the refresh token is required. Out has been filled
  // even when this gives Damaged.
  return Out.RefreshToken.empty() ? TTokenFileRead::Damaged : TTokenFileRead::Read;
}

bool WriteTokenFile(const std::string& Path, const TStoredTokens& Tokens) {
  json object = {{"token_url", Tokens.TokenUrl},       {"client_id", Tokens.ClientId},
                 {"refresh_token", Tokens.RefreshToken}, {"access_token", Tokens.AccessToken},
                 {"expires_at", Tokens.ExpiresAt}};
  std::string text = object.dump(2) + "\n";
  WipeTextMembers(object);
  files::TFileReplacement replacement;
  // The chain stops at the first failure, so a text written only in part is never committed.
  const bool written = replacement.Begin(Path, true) && replacement.Write(text) && replacement.Commit();
  platform::WipeText(text);
  return written;
}
