#include "netferry/retrieval/AttachmentFile.h"

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/retrieval/UniqueName.h"

namespace files = platform::files;

namespace {

// Work names tried for one attachment: another of the same name may wait
// in the same mail.
constexpr int WorkNameTries = 100;
constexpr std::size_t NameLineLength = 165;

}  // namespace

std::vector<std::string> RemoveStaleWorkFiles() {
  std::vector<std::string> removed;
  const std::string folder = Configuration.InboundDir;
  for (const std::string& name : files::ListFilesStartingWith(folder.empty() ? "." : folder, WorkFilePrefix))
    if (files::DeleteFile(folder + name)) removed.push_back(name);
  return removed;
}

bool TAttachmentFile::Create(std::string_view Name) {
  Discard();
  for (int k = 1; k <= WorkNameTries; ++k) {
    const std::string path = Configuration.InboundDir + std::string(WorkFilePrefix) + std::to_string(k) + "-" + std::string(Name);
    if (file_.Open(path, files::TFile::fmCreateNew)) {
      path_ = path;
      blocks_.Start();
      return true;
    }
    // Anything but a taken name (a missing folder, a full disk) is final.
    if (!files::FileExists(path)) return false;
  }
  return false;
}

std::string TAttachmentFile::Keep() {
  if (!file_.IsOpen()) return {};
  blocks_.Flush();
  // The attachment gets its final name only once it is whole on disk.
  const bool synced = !blocks_.Failed() && file_.Sync();
  const bool closed = file_.Close();
  if (!synced || !closed) return {};
  std::string path;
  path.swap(path_);
  return path;
}

void TAttachmentFile::Discard() {
  if (file_.IsOpen()) file_.Close();
  if (!path_.empty()) files::DeleteFile(path_);
  path_.clear();
  blocks_.Clear();
}

void TDecodedAttachments::Add(std::string WorkPath, std::string Wanted, std::string Unique) {
  files_.push_back({std::move(WorkPath), std::move(Wanted), std::move(Unique)});
}

bool TDecodedAttachments::Place() {
  bool placed = true;
  for (TEntry& entry : files_) {
    if (!placed) break;
    // The name found free while it was decoded; when that has been taken
    // since (another attachment of the mail, a mailer), the list again.
    std::vector<std::string> names = NameCandidates(entry.Wanted);
    names.insert(names.begin(), entry.Unique);
    files::TRenameResult result = files::TRenameResult::Taken;
    for (std::size_t k = 0; k < names.size() && result == files::TRenameResult::Taken; ++k) {
      if (k > 0 && names[k] == entry.Unique) continue;
      result = files::RenameNoReplace(entry.WorkPath, Configuration.InboundDir + names[k]);
      if (result == files::TRenameResult::Done && k > 0)
        WriteActivity(TSide::Receive, Cut("-- File already existed, renaming to " + names[k], NameLineLength));
    }
    if (result == files::TRenameResult::Done) {
      entry.WorkPath.clear();
      continue;
    }
    placed = false;
    WriteActivity(TSide::Receive, Cut(result == files::TRenameResult::Taken
                                 ? "-- No free name left for " + entry.Wanted + ", message left on the server"
                                 : "-- Could not write to Inbound directory, not decoded: " + entry.Wanted,
                             NameLineLength));
  }
  Discard();
  return placed;
}

void TDecodedAttachments::Discard() {
  for (const TEntry& entry : files_)
    if (!entry.WorkPath.empty()) files::DeleteFile(entry.WorkPath);
  files_.clear();
}
