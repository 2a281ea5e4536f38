// Names for attachments that arrive under a name the inbound folder already
// holds: the last character gives way to 1..9, then A..Z.
#include "netferry/config/Configuration.h"
#include "netferry/retrieval/UniqueName.h"
#include "platform/files/Files.h"
#include "platform/runtime/Ascii.h"

namespace {

constexpr std::string_view Replacements = "123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A file that can be read, but also one that cannot, a hidden one and a
// folder: the attachment is placed without replacing anything, so a name
// taken in any way could not be used anyway.
bool InUse(const std::string& name) {
  namespace files = platform::files;
  const std::string path = Configuration.InboundDir + name;
  if (files::FileExists(path) || files::DirectoryExists(path)) return true;
  files::TFile file;
  return file.Open(path, files::TFile::fmRead);
}

}  // namespace

std::vector<std::string> NameCandidates(const std::string& FileName) {
  std::vector<std::string> candidates;
  if (FileName.empty()) return candidates;
  candidates.push_back(FileName);
  // Names are case-blind: the replacement that is the last character
  // itself (in either case) would be the name again, a wasted try.
  const char last = platform::AsciiUpper(FileName.back());
  std::string candidate = FileName;
  for (const char c : Replacements) {
    if (c == last) continue;
    candidate.back() = c;
    candidates.push_back(candidate);
  }
  return candidates;
}

bool MakeUniqueName(std::string& FileName) {
  for (const std::string& candidate : NameCandidates(FileName))
    if (!InUse(candidate)) {
      FileName = candidate;
      return true;
    }
  // Every candidate is taken, and no existing file is ever replaced.
  return false;
}
