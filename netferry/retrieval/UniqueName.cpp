// Names for attachments that arrive under a name the inbound folder already
// holds: the last character gives way to 1..9, then A..Z.
#include "netferry/config/Configuration.h"
#include "netferry/retrieval/AttachmentDecoder.h"
#include "platform/files/Files.h"

namespace {

constexpr std::string_view Replacements = "123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Anything of that name counts, not only a file that can be read: the
// attachment is created exclusively, so a name that is taken in any way
// could not be used anyway.
bool InUse(const std::string& name) {
  const std::string path = Configuration.InboundDir + name;
  return platform::files::FileExists(path) || platform::files::DirectoryExists(path);
}

}  // namespace

bool MakeUniqueName(std::string& FileName) {
  if (FileName.empty()) return false;
  std::string candidate = FileName;
  for (std::size_t k = 0;; ++k) {
    if (!InUse(candidate)) {
      FileName = candidate;
      return true;
    }
    // The name ending in Z is tested like every other: when it is taken
    // too, no candidate is left, and no existing file is ever replaced.
    if (k == Replacements.size()) return false;
    candidate.back() = Replacements[k];
  }
}
