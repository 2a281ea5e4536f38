#include "netferry/outbound/OutboundFolders.h"

#include "netferry/core/Helpers.h"
#include "platform/files/Files.h"

namespace files = platform::files;

namespace scan {

namespace {

// The listing's own selection of BASE.*: any name that starts with BASE and
// a dot, any case.
std::vector<std::string> MailerNames(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& name) { return !IsMailerName(name); });
  return names;
}

// A base that is itself eight characters without a dot or a wildcard names
// exactly one group; one cut short at its length limit does not.
bool IsGroupName(const std::string& name) {
  return name.size() == 8 && name.find_first_of(".*?") == std::string::npos;
}

}  // namespace

bool IsMailerName(const std::string& name) { return name.size() == 12 && name[8] == '.'; }

TOutboundFolders::TFolder& TOutboundFolders::Folder(const std::string& path) {
  auto [at, added] = folders_.try_emplace(path);
  TFolder& folder = at->second;
  if (!added) return folder;
  // One listing, sorted by upper-case form: each group keeps that order.
  std::vector<std::string> names = files::ListFiles(path + "*.*");
  folder.Exists = !names.empty() || files::DirectoryExists(path);
  for (std::string& name : names)
    if (IsMailerName(name)) folder.Groups[UpperCase(std::string_view(name).substr(0, 8))].push_back(std::move(name));
  return folder;
}

std::vector<std::string> TOutboundFolders::Names(const std::string& base) {
  const std::string name = files::ExtractFileName(base);
  if (!IsGroupName(name)) return MailerNames(files::ListFiles(base + ".*"));
  const TFolder& folder = Folder(files::ExtractFilePath(base));
  const auto group = folder.Groups.find(UpperCase(name));
  return group == folder.Groups.end() ? std::vector<std::string>() : group->second;
}

bool TOutboundFolders::FolderExists(const std::string& base) { return Folder(files::ExtractFilePath(base)).Exists; }

}  // namespace scan
