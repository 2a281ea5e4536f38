// The log-in's steps against any server replies: the input's lines (at
// most 255 characters each, as the connection reads them) are the replies
// in turn, for each mechanism on both protocols. Every dialogue ends
// within a few steps, and what the log would show never holds the secret
// nor any Base64 text that carries it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "netferry/core/Base64.h"
#include "netferry/network/Sasl.h"

namespace {

constexpr std::string_view Secret = "S3CRET-T0KEN";

std::vector<std::string> Replies(std::string_view input) {
  std::vector<std::string> lines;
  while (!input.empty() && lines.size() < 8) {
    const std::size_t end = input.find('\n');
    lines.emplace_back(input.substr(0, std::min<std::size_t>(end, 255)));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string> replies = Replies({reinterpret_cast<const char*>(data), size});
  const TSaslCredentials credentials{"fido@example.org", Secret, "mail.example.org", 587};
  for (const TAuthMechanism mechanism :
       {TAuthMechanism::Plain, TAuthMechanism::Login, TAuthMechanism::XOAuth2, TAuthMechanism::OAuthBearer}) {
    for (const TSaslProtocol& protocol : {SmtpSasl, Pop3Sasl}) {
      TSaslDialogue dialogue(mechanism, protocol, credentials);
      TSaslLine line = dialogue.Start();
      const std::string carried[] = {Base64Text(PlainMessage(credentials.User, Secret)), Base64Text(Secret),
                                     Base64Text(XOAuth2Message(credentials.User, Secret)),
                                     Base64Text(OAuthBearerMessage(credentials))};
      int sent = 1;
      for (const std::string& reply : replies) {
        for (const std::string& secret : carried) fuzz::Check(line.Shown.find(secret) == std::string::npos);
        fuzz::Check(line.Shown.find(Secret) == std::string::npos);
        const TSaslState state = dialogue.Answer(reply, line);
        if (state != TSaslState::Send) break;
        // AUTH, the prompt's response or LOGIN's two lines, one answer to
        // an error challenge: never more.
        fuzz::Check(++sent <= 4);
      }
      fuzz::Check(dialogue.ErrorStatus().size() <= 255);
    }
  }
  return 0;
}
