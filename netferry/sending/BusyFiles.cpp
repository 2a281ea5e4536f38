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

// The busy files this run made for the mail under way: the only ones it
// removes. A busy file of the same name that we did not make is a mailer's
// lock (the names are the mailers' own), and removing it would hand the
// node to two senders at once.
std::vector<std::string> held;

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

bool TakeBusyFiles(const TSendList& list, int current) {
  held.clear();
  if (!Configuration.UseBusyFiles) return true;
  const TSendEntry& entry = list.Entries[current - 1];
  if (entry.Kind == skPacket) {
    const std::string name = BusyFileName(entry.Path);
    const TCreated outcome = CreateBusyFile(name);
    if (outcome == TCreated::Created) held.push_back(name);
    return outcome != TCreated::Exists;
  }
  if (entry.Kind != skListedFile) return true;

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
  if (skip) return false;

  std::vector<std::string> created;
  for (const std::string& name : names) {
    const TCreated outcome = CreateBusyFile(name);
    if (outcome == TCreated::Created) created.push_back(name);
    if (outcome != TCreated::Exists) continue;
    // A mailer took the flow file between the look and the creation.
    BusyFound(name);
    for (const std::string& mine : created) files::DeleteFile(mine);
    return false;
  }
  held = std::move(created);
  return true;
}

}  // namespace sending

void RemoveBusyFiles() {
  for (const std::string& name : sending::held) files::DeleteFile(name);
  sending::held.clear();
}
