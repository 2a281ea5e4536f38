#include "platform/files/FolderCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files/Internal.h"

namespace platform::files::detail {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_ONLYDIR;

enum TFsKind { fsLocal, fsNetwork, fsPseudo };

// Notifications do not cross the network: another machine's changes show
// only in the stamps there. Kernel file systems (processes, devices) change
// without either, so their listings are never reused.
TFsKind KindOf(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return fsPseudo;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x65735546u:  // FUSE
    case 0x01021997u:  // 9P
    case 0x00C36400u:  // Ceph
    case 0x5346414Fu:  // AFS
      return fsNetwork;
    case 0x9FA0u:      // proc
    case 0x62656572u:  // sysfs
    case 0x0027E0EBu:  // cgroup
    case 0x63677270u:  // cgroup2
    case 0x64626720u:  // debugfs
    case 0x74726163u:  // tracefs
      return fsPseudo;
    default:
      return fsLocal;
  }
}

int64_t Nanoseconds(int64_t sec, int64_t nsec) { return sec * 1000000000 + nsec; }

}  // namespace

int64_t TFolderCache::CoarseRealTime() {
  // The kernel stamps changes from this clock (or finer, never earlier).
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return Nanoseconds(now.tv_sec, now.tv_nsec);
}

TFolderCache::TFolderCache(bool watch, std::size_t capacity, TFsClock clock)
    : capacity_(std::max<std::size_t>(capacity, 1)), clock_(clock ? clock : CoarseRealTime) {
  if (watch) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

TFolderCache::~TFolderCache() {
  if (inotify_ >= 0) ::close(inotify_);
}

TFolderCache::TStamp TFolderCache::StampOf(const struct stat& st) {
  TStamp s;
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = st.st_mtim.tv_nsec;
  s.ctimeSec = st.st_ctim.tv_sec;
  s.ctimeNsec = st.st_ctim.tv_nsec;
  s.size = st.st_size;
  s.links = st.st_nlink;
  return s;
}

void TFolderCache::Sync() {
  if (inotify_ < 0) return;
  TLockGuard lock(mutex_);
  ApplyEvents();
}

void TFolderCache::ApplyEvents() {
  // On the heap: look-ups run on worker threads with small stacks too.
  if (events_.empty()) events_.resize(16 * 1024);
  char* const buffer = events_.data();
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, events_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto& [key, f] : folders_) f.valid = false;
        continue;
      }
      const auto w = byWatch_.find(ev->wd);
      if (w == byWatch_.end()) continue;
      const auto it = folders_.find(w->second);
      if (it == folders_.end()) {
        byWatch_.erase(w);
        continue;
      }
      TFolder& f = it->second;
      if (ev->mask & IN_IGNORED) {
        // The watch is gone (folder deleted, file system unmounted).
        f.wd = -1;
        byWatch_.erase(w);
        Drop(it);
        continue;
      }
      if (ev->mask & IN_DELETE_SELF) {
        f.valid = false;
        continue;
      }
      if (!f.valid || ev->len == 0) continue;
      const std::string name(ev->name);
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) AddName(f, name);
      if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) RemoveName(f, name);
    }
  }
}

void TFolderCache::AddName(TFolder& f, const std::string& name) {
  std::vector<std::string>& names = f.byUpper[UpperAscii(name)];
  const auto at = std::lower_bound(names.begin(), names.end(), name);
  if (at == names.end() || *at != name) names.insert(at, name);
}

void TFolderCache::RemoveName(TFolder& f, const std::string& name) {
  const auto bucket = f.byUpper.find(UpperAscii(name));
  if (bucket == f.byUpper.end()) return;
  std::vector<std::string>& names = bucket->second;
  const auto at = std::lower_bound(names.begin(), names.end(), name);
  if (at != names.end() && *at == name) names.erase(at);
  if (names.empty()) f.byUpper.erase(bucket);
}

bool TFolderCache::Usable(const TFolder& f, const struct stat& st) const {
  if (!f.valid) return false;
  if (f.wd >= 0) return true;
  return f.trusted && f.stamp == StampOf(st);
}

void TFolderCache::Drop(std::map<TKey, TFolder>::iterator it) {
  if (it->second.wd >= 0) {
    ::inotify_rm_watch(inotify_, it->second.wd);
    byWatch_.erase(it->second.wd);
  }
  folders_.erase(it);
}

TFolderCache::TFolder& TFolderCache::Slot(TKey key) {
  auto it = folders_.find(key);
  if (it != folders_.end()) return it->second;
  if (folders_.size() >= capacity_) {
    auto oldest = std::min_element(folders_.begin(), folders_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    Drop(oldest);
  }
  return folders_[key];
}

TFolderCache::TFolder* TFolderCache::Relist(const std::string& path, TKey key) {
  // The clock is read before the stamps: a change after this moment gets a
  // stamp at least this late.
  const int64_t now = clock_();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  // The path may have been replaced since the caller's stat: list what it
  // names now.
  key = TKey(st.st_dev, st.st_ino);
  TFolder& f = Slot(key);
  f.valid = false;
  const TFsKind kind = KindOf(fd);
  if (inotify_ >= 0 && f.wd < 0 && kind == fsLocal) {
    // Through the descriptor, so the watch is on the very folder listed.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(inotify_, self.c_str(), kWatchMask);
    if (wd >= 0) {
      const auto other = byWatch_.find(wd);
      if (other != byWatch_.end() && other->second != key) {
        const auto stale = folders_.find(other->second);
        if (stale != folders_.end()) {
          stale->second.wd = -1;
          folders_.erase(stale);
        }
      }
      f.wd = wd;
      byWatch_[wd] = key;
    }
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return nullptr;
  }
  f.byUpper.clear();
  errno = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    AddName(f, name);
  }
  const bool complete = errno == 0;
  ::closedir(dir);
  ++listings_;
  if (!complete) return nullptr;
  f.stamp = StampOf(st);
  // File systems with whole-second stamps (nanoseconds zero) may count in
  // two-second steps, the others in at most 10 ms; a server's clock may
  // also lag behind ours.
  const bool coarse = kind == fsNetwork || (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0);
  const int64_t tick = coarse ? 2000000000 : 10000000;
  const int64_t latest = std::max(Nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                  Nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
  f.trusted = kind != fsPseudo && now >= latest + tick;
  f.valid = true;
  return &f;
}

TFolderCache::TFind TFolderCache::Find(const std::string& path, const struct stat& st,
                                       std::string_view name, std::string& found) {
  TLockGuard lock(mutex_);
  const TKey key(st.st_dev, st.st_ino);
  TFolder* f = nullptr;
  const auto it = folders_.find(key);
  if (it != folders_.end() && Usable(it->second, st)) f = &it->second;
  if (!f) f = Relist(path, key);
  if (!f) return fnUnlistable;
  f->lastUse = ++useClock_;
  const auto bucket = f->byUpper.find(UpperAscii(name));
  if (bucket == f->byUpper.end()) return fnMissing;
  const std::vector<std::string>& names = bucket->second;
  const auto exact = std::lower_bound(names.begin(), names.end(), name);
  found = exact != names.end() && *exact == name ? *exact : names.front();
  return fnFound;
}

void TFolderCache::Forget(const struct stat& st) {
  TLockGuard lock(mutex_);
  const auto it = folders_.find(TKey(st.st_dev, st.st_ino));
  if (it != folders_.end() && it->second.wd < 0) Drop(it);
}

std::size_t TFolderCache::Listings() const {
  TLockGuard lock(mutex_);
  return listings_;
}

}  // namespace platform::files::detail
