// Binary files over POSIX descriptors, and the fault seam that lets tests
// break one path as a failing disk would.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/files/Files.h"
#include "platform/files/Internal.h"
#include "platform/runtime/Ascii.h"
#include "platform/threads/Mutex.h"

namespace platform::files {

namespace detail {

namespace {
TMutex faultMutex;
std::vector<std::pair<std::string, TFault>> faults;  // resolved path, fault
std::atomic<bool> anyFault{false};
TCreateNewHook beforeCreateNew;  // guarded by faultMutex
std::atomic<bool> anyHook{false};

void RunBeforeCreateNew(const std::string& resolvedPath) {
  if (!anyHook.load(std::memory_order_acquire)) return;
  TCreateNewHook hook;
  {
    TLockGuard lock(faultMutex);
    hook = beforeCreateNew;
  }
  // Outside the lock: the hook works with files itself.
  if (hook) hook(resolvedPath);
}
}  // namespace

TFault FaultOf(const std::string& resolvedPath) {
  if (!anyFault.load(std::memory_order_acquire)) return TFault::None;
  TLockGuard lock(faultMutex);
  // Case-blind, so a fault set before the file exists still meets the file
  // whatever case it is created with.
  for (const auto& [path, fault] : faults)
    if (platform::EqualsNoCase(path, resolvedPath)) return fault;
  return TFault::None;
}

// Opens a resolved path as a file that can be read or written: folders,
// pipes and sockets are refused (a pipe would block the open).
int OpenFileDescriptor(const std::string& path, int flags, struct stat* st, unsigned permissions) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, permissions);
  if (fd < 0) return -1;
  struct stat own;
  struct stat& file = st ? *st : own;
  if (::fstat(fd, &file) != 0 || !(S_ISREG(file.st_mode) || S_ISCHR(file.st_mode))) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  // Reads and writes of regular files ignore O_NONBLOCK; a device gets its
  // blocking mode back.
  if (S_ISCHR(file.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace detail

void SetFault(std::string_view path, TFault fault) {
  const std::string resolved = detail::Resolve(path).path;
  TLockGuard lock(detail::faultMutex);
  auto& list = detail::faults;
  std::erase_if(list, [&](const auto& entry) { return platform::EqualsNoCase(entry.first, resolved); });
  if (fault != TFault::None) list.emplace_back(resolved, fault);
  detail::anyFault.store(!list.empty(), std::memory_order_release);
}

void ClearFaults() {
  TLockGuard lock(detail::faultMutex);
  detail::faults.clear();
  detail::anyFault.store(false, std::memory_order_release);
  detail::beforeCreateNew = nullptr;
  detail::anyHook.store(false, std::memory_order_release);
}

void SetBeforeCreateNew(TCreateNewHook hook) {
  TLockGuard lock(detail::faultMutex);
  detail::anyHook.store(static_cast<bool>(hook), std::memory_order_release);
  detail::beforeCreateNew = std::move(hook);
}

TFile::~TFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool TFile::Open(std::string_view path, TMode mode) {
  if (fd_ >= 0) Close();
  detail::TResolved resolved = detail::Resolve(path);
  if (detail::FaultOf(resolved.path) == TFault::OpenFails) return false;
  int flags = O_RDONLY;
  switch (mode) {
    case fmRead: flags = O_RDONLY; break;
    case fmReadWrite: flags = O_RDWR; break;
    case fmCreate: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case fmAppend: flags = O_WRONLY | O_CREAT | O_APPEND; break;
    // Never through a link at the name: the new file is this name's own.
    case fmCreateNew:
    case fmCreateNewPrivate: flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  if (mode == fmCreateNew || mode == fmCreateNewPrivate) detail::RunBeforeCreateNew(resolved.path);
  fd_ = detail::OpenFileDescriptor(resolved.path, flags, nullptr, mode == fmCreateNewPrivate ? 0600 : 0666);
  if (fd_ < 0) return false;
  if (flags & O_CREAT) detail::NoteChange(resolved);
  path_ = std::move(resolved.path);
  return true;
}

int64_t TFile::Read(void* buffer, std::size_t count) {
  if (fd_ < 0 || detail::FaultOf(path_) == TFault::ReadFails) return -1;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, count);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool TFile::Write(const void* buffer, std::size_t count) {
  if (fd_ < 0 || detail::FaultOf(path_) == TFault::WriteFails) return false;
  const char* at = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t n = ::write(fd_, at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TFile::Seek(int64_t offset) { return fd_ >= 0 && offset >= 0 && ::lseek(fd_, offset, SEEK_SET) == offset; }

int64_t TFile::Position() const { return fd_ >= 0 ? ::lseek(fd_, 0, SEEK_CUR) : -1; }

int64_t TFile::Size() const {
  struct stat st;
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool TFile::IsRegular() const {
  struct stat st;
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

bool TFile::Truncate(int64_t size) { return fd_ >= 0 && size >= 0 && ::ftruncate(fd_, size) == 0; }

bool TFile::Sync() {
  if (fd_ < 0 || detail::FaultOf(path_) == TFault::WriteFails) return false;
  return ::fdatasync(fd_) == 0;
}

bool TFile::Close() {
  if (fd_ < 0) return false;
  const bool faulted = detail::FaultOf(path_) == TFault::CloseFails;
  // The descriptor is gone after close() even when it reports EINTR.
  const bool closed = ::close(fd_) == 0 || errno == EINTR;
  fd_ = -1;
  path_.clear();
  return closed && !faulted;
}

bool ReadWholeFile(std::string_view path, std::string& content, std::size_t limit) {
  content.clear();
  const detail::TResolved resolved = detail::Resolve(path);
  const TFault fault = detail::FaultOf(resolved.path);
  if (fault == TFault::OpenFails) return false;
  struct stat st;
  const int fd = detail::OpenFileDescriptor(resolved.path, O_RDONLY, &st);
  if (fd < 0) return false;
  bool ok = S_ISREG(st.st_mode) && fault != TFault::ReadFails;
  if (ok && st.st_size > 0) content.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit));
  std::string block(64 * 1024, '\0');
  char* const buffer = block.data();
  while (ok && content.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(block.size(), limit - content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) content.clear();
  return ok;
}

}  // namespace platform::files
