// Busy files: the mark that a file is being sent, so that a mailer sharing
// the folders leaves it alone, and the mark of a mailer that we respect.
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/sending/SendInternal.h"
#include "netferry/sending/SendMail.h"
#include "platform/files/Files.h"

namespace files = platform::files;

namespace sending {

namespace {

enum class TCreated { Created, Exists, Failed };

// Created in one step only when absent: a mailer that made it a moment ago
// wins, and we never take a file it is sending.
TCreated CreateBusyFile(const std::string& name) {
  files::TFile file;
  if (file.Open(name, files::TFile::fmCreateNew)) {
    file.Close();
    return TCreated::Created;
  }
  return files::FileExists(name) ? TCreated::Exists : TCreated::Failed;
}

void BusyFound(const std::string& name) {
  WriteActivity(true, "--   Busy file found skipping (" + Cut(name, 111) + ")");
}

}  // namespace

// The name the mailers of this platform lock a node with, whatever the
// spelling of the outbound: the base name in lower case with ".bsy". A
// mailer looks for that name only, so any other would lock nothing.
std::string BusyFileName(std::string_view path) {
  const std::string base = files::ExtractFileName(files::ChangeFileExt(path, ""));
  return files::ExtractFilePath(path) + LowerCase(base) + ".bsy";
}

// The names are the mailers' own, so removing a busy file we did not make
// would hand the node to two senders at once: only those we made are held.
void TBusyFiles::Remove() {
  for (const std::string& name : names_) files::DeleteFile(name);
  names_.clear();
}

TBusyFiles& TBusyFiles::operator=(TBusyFiles&& other) noexcept {
  if (this != &other) {
    Remove();
    names_ = std::exchange(other.names_, {});
  }
  return *this;
}

std::optional<TBusyFiles> TakeBusyFiles(const TSendList& list, int current) {
  if (!Configuration.UseBusyFiles) return TBusyFiles();
  const TSendEntry& entry = list.Entries[current - 1];
  if (entry.Kind == skPacket) {
    const std::string name = BusyFileName(entry.Path);
    const TCreated outcome = CreateBusyFile(name);
    if (outcome == TCreated::Exists) return std::nullopt;
    if (outcome == TCreated::Created) return TBusyFiles({name});
    return TBusyFiles();
  }
  if (entry.Kind != skListedFile) return TBusyFiles();

  std::vector<std::string> names;
  for (int i = 0; i < list.Count; ++i) {
    const TSendEntry& other = list.Entries[i];
    if (other.Kind != skListedFile || !SameFile(other, entry)) continue;
    const std::string name = BusyFileName(other.Source);
    bool known = false;
    for (const std::string& n : names) known = known || n == name;
    if (!known) names.push_back(name);
  }
  bool skip = false;
  for (const std::string& name : names)
    if (files::FileExists(name)) {
      BusyFound(name);
      skip = true;
    }
  if (skip) return std::nullopt;

  std::vector<std::string> created;
  for (const std::string& name : names) {
    const TCreated outcome = CreateBusyFile(name);
    if (outcome == TCreated::Created) created.push_back(name);
    if (outcome != TCreated::Exists) continue;
    // A mailer took the flow file between the look and the creation.
    BusyFound(name);
    TBusyFiles{std::move(created)};  // those we made go again at once
    return std::nullopt;
  }
  return TBusyFiles(std::move(created));
}

}  // namespace sending
