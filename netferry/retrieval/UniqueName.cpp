// Names for attachments that arrive under a name the inbound folder already
// holds: the last character gives way to 1..9, then A..Z.
#include "netferry/config/Configuration.h"
#include "netferry/retrieval/UniqueName.h"
#include "platform/files/Files.h"

namespace {

constexpr std::string_view Replacements = "123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A file that can be read, but also one that cannot, a hidden one and a
// folder: the attachment is created exclusively, so a name taken in any
// way could not be used anyway.
bool InUse(const std::string& name) {
  namespace files = platform::files;
  const std::string path = Configuration.InboundDir + name;
  if (files::FileExists(path) || files::DirectoryExists(path)) return true;
  files::TFile file;
  return file.Open(path, files::TFile::fmRead);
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
