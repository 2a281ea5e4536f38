// Replacing a file in one step: work file, fsync, rename over, folder fsync.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

#include "platform/files/Files.h"
#include "platform/files/Internal.h"

namespace platform::files {

namespace {

constexpr std::size_t FlushSize = 64 * 1024;
constexpr int UniqueNameDraws = 16;

bool SyncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

TFileReplacement::~TFileReplacement() { Abandon(); }

bool TFileReplacement::Begin(std::string_view path, bool Private) {
  Abandon();
  const detail::TResolved resolved = detail::Resolve(path);
  const std::size_t slash = resolved.path.rfind('/');
  if (resolved.path.empty() || slash == std::string::npos || slash + 1 == resolved.path.size()) return false;
  target_ = resolved.path;
  failed_ = detail::FaultOf(target_) == TFault::OpenFails;
  if (failed_ || !CreateWorkFile(Private)) {
    target_.clear();
    workPath_.clear();
    failed_ = false;
    return false;
  }
  return true;
}

// The work file is always a new file of ours: created exclusively, so a
// link planted at its name is neither followed nor written through (the
// rename would make the target that link). A stale one of ours (a crash
// between create and rename) is removed first, but only a regular file;
// when something else holds the name, a fresh unique name is taken.
bool TFileReplacement::CreateWorkFile(bool Private) {
  const std::size_t slash = target_.rfind('/');
  const std::string base = target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".NEW";
  struct stat st;
  if (::lstat(base.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(base.c_str());
  workPath_ = base;
  const TFile::TMode mode = Private ? TFile::fmCreateNewPrivate : TFile::fmCreateNew;
  if (work_.Open(workPath_, mode)) return true;
  std::random_device random;
  for (int attempt = 0; attempt < UniqueNameDraws; ++attempt) {
    workPath_ = base + "." + std::to_string(random() % 1000000);
    if (work_.Open(workPath_, mode)) return true;
  }
  return false;
}

bool TFileReplacement::Write(std::string_view bytes) {
  if (!work_.IsOpen() || failed_) return false;
  if (detail::FaultOf(target_) == TFault::WriteFails) failed_ = true;
  pending_.append(bytes);
  if (!failed_ && pending_.size() >= FlushSize) {
    failed_ = !work_.Write(pending_.data(), pending_.size());
    pending_.clear();
  }
  return !failed_;
}

bool TFileReplacement::WriteLine(std::string_view line) { return Write(line) && Write("\r\n"); }

bool TFileReplacement::Commit() {
  if (!work_.IsOpen()) return false;
  bool ok = !failed_ && (pending_.empty() || work_.Write(pending_.data(), pending_.size()));
  pending_.clear();
  ok = ok && work_.Sync();
  ok = work_.Close() && ok;
  ok = ok && detail::FaultOf(target_) != TFault::RenameFails;
  ok = ok && ::rename(workPath_.c_str(), target_.c_str()) == 0;
  if (!ok) {
    ::unlink(workPath_.c_str());
  } else {
    // Durable only once the folder's entry is on disk as well.
    SyncFolderOf(target_);
  }
  detail::NoteChange(detail::Resolve(target_));
  target_.clear();
  workPath_.clear();
  failed_ = false;
  return ok;
}

void TFileReplacement::Abandon() {
  if (!work_.IsOpen()) return;
  work_.Close();
  ::unlink(workPath_.c_str());
  target_.clear();
  workPath_.clear();
  pending_.clear();
  failed_ = false;
}

bool TFileReplacement::TakePermissionsOf(std::string_view path) {
  if (!work_.IsOpen()) return false;
  struct stat st;
  const std::string source = detail::Resolve(path).path;
  return ::stat(source.c_str(), &st) == 0 && ::chmod(workPath_.c_str(), st.st_mode & 07777) == 0;
}

bool TFileLock::Acquire(std::string_view path) {
  Release();
  const std::string resolved = detail::Resolve(path).path;
  int fd;
  do fd = ::open(resolved.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int locked;
  do locked = ::flock(fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void TFileLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // ends the lock
  fd_ = -1;
}

bool CopyFile(std::string_view from, std::string_view to) {
  // Only an ordinary file: a device would copy without end.
  TFile source;
  if (!FileExists(from) || !source.Open(from, TFile::fmRead)) return false;
  TFileReplacement copy;
  if (!copy.Begin(to) || !copy.TakePermissionsOf(from)) return false;
  std::string block(64 * 1024, '\0');
  for (;;) {
    const int64_t got = source.Read(block.data(), block.size());
    if (got < 0) return false;
    if (got == 0) break;
    if (!copy.Write(std::string_view(block.data(), static_cast<std::size_t>(got)))) return false;
  }
  return copy.Commit();
}

TRenameResult RenameNoReplace(std::string_view from, std::string_view to) {
  const detail::TResolved source = detail::Resolve(from);
  const detail::TResolved target = detail::Resolve(to);
  if (source.path.empty() || target.path.empty()) return TRenameResult::Failed;
  if (detail::FaultOf(source.path) == TFault::RenameFails || detail::FaultOf(target.path) == TFault::RenameFails)
    return TRenameResult::Failed;
  // A name found case-blind is taken as well: the resolution gave its path.
  struct stat st;
  if (::lstat(target.path.c_str(), &st) == 0) return TRenameResult::Taken;
  bool done = ::renameat2(AT_FDCWD, source.path.c_str(), AT_FDCWD, target.path.c_str(), RENAME_NOREPLACE) == 0;
  if (!done && (errno == EINVAL || errno == ENOSYS)) {
    // No RENAME_NOREPLACE here: a hard link is made only where no name is.
    done = ::link(source.path.c_str(), target.path.c_str()) == 0;
    if (done) ::unlink(source.path.c_str());
  }
  if (!done) return errno == EEXIST ? TRenameResult::Taken : TRenameResult::Failed;
  detail::NoteChange(source);
  detail::NoteChange(target);
  SyncFolderOf(target.path);
  return TRenameResult::Done;
}

std::vector<std::string> ListFilesStartingWith(std::string_view folder, std::string_view prefix) {
  std::vector<std::string> names;
  std::string path = detail::Resolve(folder).path;
  if (path.empty() || prefix.empty()) return names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  if (path.back() != '/') path += '/';
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat st;
    if (::lstat((path + std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool ReplaceFile(std::string_view path, std::string_view content) {
  TFileReplacement replacement;
  return replacement.Begin(path) && replacement.Write(content) && replacement.Commit();
}

}  // namespace platform::files
