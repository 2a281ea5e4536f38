// From DOS-style texts to Linux paths, and the queries and changes of files
// and folders made through them.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "platform/files/FolderCache.h"
#include "platform/files/Internal.h"
#include "platform/runtime/Settings.h"

namespace platform::files {

namespace detail {

TFolderCache& Folders() {
  // Never destroyed: threads still running at exit may resolve paths.
  static TFolderCache* const cache = new TFolderCache(true);
  return *cache;
}

namespace {

std::string JoinLinux(const std::string& folder, std::string_view name) {
  std::string joined = folder;
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::vector<std::string_view> Components(std::string_view rest) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (IsPathSeparator(rest[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < rest.size() && !IsPathSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(i, end - i);
    if (part != ".") parts.push_back(part);
    i = end;
  }
  return parts;
}

bool IsFolder(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TResolved Resolve(std::string_view text) {
  const std::string full = ExpandFileName(text);
  std::string_view rest = full;
  const bool drive = full.size() >= 2 && full[1] == ':';
  if (drive) rest.remove_prefix(2);
  std::string base(drive ? std::string_view(DriveFolder(full[0])) : std::string_view("/"));
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty()) base.push_back('/');
  TResolved resolved;
  resolved.path = std::move(base);

  const std::vector<std::string_view> parts = Components(rest);
  struct stat folder;
  std::size_t k = 0;
  if (!parts.empty() && IsFolder(resolved.path, folder)) {
    TFolderCache& cache = Folders();
    cache.Sync();
    std::string name;
    while (k < parts.size()) {
      const TFolderCache::TFind found = cache.Find(resolved.path, folder, parts[k], name);
      const bool last = k + 1 == parts.size();
      if (last) {
        resolved.parentKnown = true;
        resolved.parent = folder;
      }
      resolved.path = JoinLinux(resolved.path, found == TFolderCache::fnFound ? std::string_view(name) : parts[k]);
      ++k;
      if (last || found == TFolderCache::fnMissing || !IsFolder(resolved.path, folder)) break;
    }
  }
  // Whatever could not be looked up keeps the names as given.
  for (; k < parts.size(); ++k) resolved.path = JoinLinux(resolved.path, parts[k]);
  return resolved;
}

void NoteChange(const TResolved& resolved) {
  if (resolved.parentKnown) Folders().Forget(resolved.parent);
}

}  // namespace detail

namespace {

using detail::NoteChange;
using detail::Resolve;
using detail::TResolved;

// The last name of a text, final separators ignored.
std::string LastComponent(std::string_view text) {
  while (!text.empty() && IsPathSeparator(text.back())) text.remove_suffix(1);
  const std::size_t at = text.find_last_of("\\/:");
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

bool IsHiddenName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with('.');
}

bool StatOrdinary(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !IsHiddenName(path);
}

enum TListKind { lkFiles, lkFolders };

std::vector<std::string> List(std::string_view folderAndPattern, TListKind kind) {
  std::vector<std::string> names;
  const std::string pattern = ExtractFileName(folderAndPattern);
  if (pattern.empty()) return names;
  const std::string folder = Resolve(ExtractFilePath(folderAndPattern)).path;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  const int fd = ::dirfd(dir);
  std::vector<std::pair<std::string, std::string>> keyed;  // upper case, name
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.') || !WildcardMatch(name, pattern)) continue;
    bool take;
    if (entry->d_type == DT_REG) {
      take = kind == lkFiles;
    } else if (entry->d_type == DT_DIR) {
      take = kind == lkFolders;
    } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st;
      take = ::fstatat(fd, entry->d_name, &st, 0) == 0 &&
             (kind == lkFiles ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
    } else {
      take = false;
    }
    if (take) keyed.emplace_back(detail::UpperAscii(name), name);
  }
  ::closedir(dir);
  // Upper-case form first, ties by bytes: the same order on every system.
  std::sort(keyed.begin(), keyed.end());
  names.reserve(keyed.size());
  for (auto& [upper, name] : keyed) names.push_back(std::move(name));
  return names;
}

}  // namespace

std::string ResolvePath(std::string_view path) { return Resolve(path).path; }

bool FileExists(std::string_view path) {
  struct stat st;
  return StatOrdinary(Resolve(path).path, st);
}

bool DirectoryExists(std::string_view path) {
  struct stat st;
  return ::stat(Resolve(path).path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSize(std::string_view path) {
  struct stat st;
  return StatOrdinary(Resolve(path).path, st) ? static_cast<int64_t>(st.st_size) : -1;
}

bool DeleteFile(std::string_view path) {
  const TResolved target = Resolve(path);
  struct stat st;
  // Folders are never deleted as files, not even through a link.
  if (::lstat(target.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  const bool done = ::unlink(target.path.c_str()) == 0;
  if (done) NoteChange(target);
  return done;
}

bool RenameFile(std::string_view from, std::string_view to) {
  const TResolved source = Resolve(from);
  TResolved target = Resolve(to);
  struct stat st;
  if (::lstat(source.path.c_str(), &st) != 0) return false;
  if (target.path == source.path) {
    // Both texts name the same entry: only the case of its name changes.
    const std::string given = LastComponent(to);
    const std::size_t slash = target.path.rfind('/');
    if (given.empty() || target.path.compare(slash + 1, std::string::npos, given) == 0) return true;
    target.path.replace(slash + 1, std::string::npos, given);
  } else if (::stat(target.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return false;  // nothing replaces a folder
  }
  const bool done = ::rename(source.path.c_str(), target.path.c_str()) == 0;
  if (done) {
    NoteChange(source);
    NoteChange(target);
  }
  return done;
}

bool CreateDirectory(std::string_view path) {
  const TResolved target = Resolve(path);
  const bool done = ::mkdir(target.path.c_str(), 0777) == 0;
  if (done) NoteChange(target);
  return done;
}

bool RemoveDirectory(std::string_view path) {
  const TResolved target = Resolve(path);
  const bool done = ::rmdir(target.path.c_str()) == 0;
  if (done) NoteChange(target);
  return done;
}

std::vector<std::string> ListFiles(std::string_view folderAndPattern) {
  return List(folderAndPattern, lkFiles);
}

std::vector<std::string> ListFolders(std::string_view folderAndPattern) {
  return List(folderAndPattern, lkFolders);
}

}  // namespace platform::files
