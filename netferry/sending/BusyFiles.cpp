// Busy files: the mark that a file is being sent, so that a mailer sharing
// the folders leaves it alone, and the mark of a mailer that we respect.
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/sending/SendInternal.h"
#include "netferry/sending/SendMail.h"
#include "platform/files/Files.h"
#include "platform/runtime/Process.h"

namespace files = platform::files;

namespace sending {

namespace {

enum class TCreated { Created, Exists, Failed };

// Created in one step only when absent: a mailer that made it a moment ago
// wins, and we never take a file it is sending. It holds our process id,
// so that a run killed while it sends leaves a file the next run can tell
// from a live one.
TCreated CreateBusyFile(const std::string& name) {
  files::TFile file;
  if (file.Open(name, files::TFile::fmCreateNew)) {
    const std::string id = std::to_string(platform::OwnProcessId()) + "\n";
    file.Write(id.data(), id.size());
    file.Close();
    return TCreated::Created;
  }
  return files::FileExists(name) ? TCreated::Exists : TCreated::Failed;
}

// The process id a busy file holds, -1 when it holds anything else (an
// empty one, a mailer's own text).
int64_t HolderOf(const std::string& content) {
  std::string_view digits = content;
  if (digits.ends_with("\n")) digits.remove_suffix(1);
  if (digits.ends_with("\r")) digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 18) return -1;
  int64_t id = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    id = id * 10 + (c - '0');
  }
  return id;
}

// Left by a crash: it names a process that no longer runs, or it is older
// than BUSYSTALE allows.
bool Stale(const std::string& content, int64_t ageSeconds) {
  const int64_t holder = HolderOf(content);
  if (holder > 0 && !platform::ProcessRunning(holder)) return true;
  return Configuration.BusyStale > 0 && ageSeconds > int64_t{Configuration.BusyStale} * 60;
}

constexpr std::size_t BusyContentBound = 64;

// Removes the busy file when it is stale. It is first moved aside (a
// hidden name) and its bytes compared there with those judged, so that a
// file another run made meanwhile under the name is never the one
// removed: such a file goes back.
bool RemovedAsStale(const std::string& name) {
  std::string content;
  if (!files::ReadWholeFile(name, content, BusyContentBound) || !Stale(content, files::FileAgeSeconds(name)))
    return false;
  const std::string aside =
      files::ExtractFilePath(name) + "." + files::ExtractFileName(name) + "." + std::to_string(platform::OwnProcessId());
  if (!files::RenameFile(name, aside)) return false;
  std::string moved;
  if (!files::ReadWholeFile(aside, moved, BusyContentBound) || moved != content) {
    if (!files::FileExists(name)) files::RenameFile(aside, name);
    files::DeleteFile(aside);
    return false;
  }
  files::DeleteFile(aside);
  WriteActivity(TSide::Send, "-- Removing stale busy file " + Cut(name, 111));
  return true;
}

// A busy file stands in the way: it exists and is not stale.
bool Busy(const std::string& name) { return files::FileExists(name) && !RemovedAsStale(name); }

void BusyFound(const std::string& name) {
  WriteActivity(TSide::Send, "--   Busy file found skipping (" + Cut(name, 111) + ")");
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
    if (Busy(name)) return std::nullopt;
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
    if (Busy(name)) {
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

TBusyHold::TBusyHold(std::string_view path) {
  if (!Configuration.UseBusyFiles) return;
  const std::string name = BusyFileName(path);
  const TCreated outcome = Busy(name) ? TCreated::Exists : CreateBusyFile(name);
  held_ = outcome != TCreated::Exists;
  if (outcome == TCreated::Created) name_ = name;
}

TBusyHold::~TBusyHold() {
  if (!name_.empty()) files::DeleteFile(name_);
}

void RemoveStaleBusyFiles() {
  if (!Configuration.UseBusyFiles) return;
  for (int i = 0; i < Configuration.RedirectCount; ++i) {
    const std::string base = OutboundBaseName(Configuration.Redirects[i].Address);
    if (base.empty()) continue;
    const std::string name = BusyFileName(base + ".BSY");
    if (files::FileExists(name)) RemovedAsStale(name);
  }
}

void TBusyFiles::Touch() const {
  for (const std::string& name : names_) files::TouchFile(name);
}

}  // namespace sending
