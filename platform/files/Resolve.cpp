#include <ctime>
// From DOS-style texts to Linux paths, and the queries and changes of files
// and folders made through them.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/files/FolderCache.h"
#include "platform/files/Internal.h"
#include "platform/runtime/Ascii.h"
#include "platform/runtime/Settings.h"

namespace platform::files {

namespace detail {

TFolderCache& Folders() {
  // Never destroyed: threads still running at exit may resolve paths.
  static TFolderCache* const cache = new TFolderCache(true);
  return *cache;
}

namespace {

// A text that names its place fully and folds nothing away: its names can
// be taken as they stand, without the working folder or a folded copy.
bool Plain(std::string_view text) {
  const bool drive = text.size() >= 2 && text[1] == ':' &&
                     ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  if (!drive && (text.empty() || !IsPathSeparator(text[0]) || text.find(':') != std::string_view::npos))
    return false;
  const std::string_view names = drive ? text.substr(2) : text;
  std::size_t at = 0;
  std::string_view name;
  while (NextName(names, at, name))
    if (name == "..") return false;
  return true;
}

}  // namespace

TResolved Resolve(std::string_view text) {
  // The system call would stop at a NUL and name another file; such a text
  // names none (an empty path is found by no call).
  if (text.find('\0') != std::string_view::npos) return TResolved{};
  std::string expanded;
  std::string_view full = text;
  if (!Plain(text)) {
    expanded = ExpandFileName(text);
    full = expanded;
  }
  std::string_view rest = full;
  const bool drive = full.size() >= 2 && full[1] == ':';
  if (drive) rest.remove_prefix(2);
  std::string_view base = drive ? std::string_view(DriveFolder(full[0])) : std::string_view("/");
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) base = "/";
  TResolved resolved;
  std::size_t at = 0;
  std::string_view first;
  if (!NextName(rest, at, first)) {
    resolved.path.assign(base);
    return resolved;
  }
  Folders().Resolve(base, rest, resolved);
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

unsigned char Folded(char c) { return static_cast<unsigned char>(platform::AsciiUpper(c)); }

// Upper-case form first, ties by bytes: the same order on every system.
bool ListedBefore(const std::string& a, const std::string& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i)
    if (Folded(a[i]) != Folded(b[i])) return Folded(a[i]) < Folded(b[i]);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// The first eight bytes of the upper-case form, as a number that orders
// like them (names hold no NUL, so padding with it keeps that order).
uint64_t FoldedPrefix(std::string_view name) {
  uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < name.size() ? Folded(name[i]) : 0u);
  return prefix;
}

std::vector<std::string> List(std::string_view folderAndPattern, TListKind kind) {
  std::vector<std::string> names;
  const std::string pattern = ExtractFileName(folderAndPattern);
  if (pattern.empty()) return names;
  const std::string folder = Resolve(ExtractFilePath(folderAndPattern)).path;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  const int fd = ::dirfd(dir);
  std::vector<std::string> found;
  // Sorted as small keys, not as strings: a netmail folder holds thousands.
  struct TKey {
    uint64_t prefix;
    uint32_t index;
  };
  std::vector<TKey> keys;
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
    if (!take) continue;
    keys.push_back(TKey{FoldedPrefix(name), static_cast<uint32_t>(found.size())});
    found.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(keys.begin(), keys.end(), [&found](const TKey& a, const TKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return ListedBefore(found[a.index], found[b.index]);
  });
  names.reserve(keys.size());
  for (const TKey& key : keys) names.push_back(std::move(found[key.index]));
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

int FileModifiedDay(std::string_view path) {
  struct stat st;
  if (!StatOrdinary(Resolve(path).path, st)) return 0;
  struct tm local;
  if (!::localtime_r(&st.st_mtime, &local)) return 0;
  return local.tm_mday;
}

TFileStamp FileStamp(std::string_view path) {
  struct stat st;
  TFileStamp stamp;
  if (!StatOrdinary(Resolve(path).path, st)) return stamp;
  stamp.Device = static_cast<uint64_t>(st.st_dev);
  stamp.Inode = static_cast<uint64_t>(st.st_ino);
  stamp.Size = static_cast<int64_t>(st.st_size);
  stamp.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

int64_t FileAgeSeconds(std::string_view path) {
  struct stat st;
  if (!StatOrdinary(Resolve(path).path, st)) return -1;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::max<int64_t>(0, static_cast<int64_t>(now.tv_sec - st.st_mtim.tv_sec));
}

bool TouchFile(std::string_view path) {
  // Never through a link: a busy file's time is its own.
  return ::utimensat(AT_FDCWD, Resolve(path).path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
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
  if (detail::FaultOf(source.path) == TFault::RenameFails || detail::FaultOf(target.path) == TFault::RenameFails)
    return false;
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
