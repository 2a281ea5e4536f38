#include "platform/files/FolderCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files/Internal.h"
#include "platform/runtime/Ascii.h"

namespace platform::files::detail {

namespace {

// IN_ATTRIB: a folder on a route whose permissions change may stop a path
// from resolving.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_ATTRIB | IN_ONLYDIR;

// A read that leaves this much room has emptied the queue.
constexpr std::size_t kLargestEvent = 2 * sizeof(struct inotify_event) + NAME_MAX + 1;

constexpr std::size_t kMaxRoutes = 1024;
constexpr std::size_t kMaxAnchors = 64;
constexpr std::size_t kMaxRouteNames = 4096;

constexpr int kEventsReady = 0;
constexpr int kMountsChanged = 1;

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

void JoinLinux(std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  folder += name;
}

void Joined(std::string& into, const std::string& folder, std::string_view name) {
  into.clear();
  into.reserve(folder.size() + 1 + name.size());
  into = folder;
  JoinLinux(into, name);
}

bool IsFolder(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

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
  if (inotify_ < 0) return;
  // Routes skip the stat of every folder on a path, so they must learn of
  // mounts too, which change what a path names without a notification. One
  // poll asks for both.
  mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event events {};
  events.events = EPOLLIN;
  events.data.u32 = kEventsReady;
  struct epoll_event mounts {};
  mounts.events = EPOLLPRI;
  mounts.data.u32 = kMountsChanged;
  if (mounts_ < 0 || epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, inotify_, &events) != 0 ||
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, mounts_, &mounts) != 0) {
    CloseQuietly(mounts_);
    CloseQuietly(epoll_);
    mounts_ = epoll_ = -1;
  }
}

TFolderCache::~TFolderCache() {
  CloseQuietly(epoll_);
  CloseQuietly(mounts_);
  CloseQuietly(inotify_);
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
  Drain();
}

void TFolderCache::Drain() {
  if (inotify_ < 0) return;
  if (epoll_ < 0) {
    ApplyEvents();
    return;
  }
  struct epoll_event ready[2];
  int n;
  do {
    n = ::epoll_wait(epoll_, ready, 2, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Nothing can be told: read what there is and trust no route.
    ++epoch_;
    ApplyEvents();
    return;
  }
  bool events = false;
  for (int i = 0; i < n; ++i) {
    if (ready[i].data.u32 == kMountsChanged) ++epoch_;
    else events = true;
  }
  if (events) ApplyEvents();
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
        ++epoch_;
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
      if (ev->len == 0) {
        // The folder itself: deleted, or its permissions changed.
        ++f.generation;
        if (ev->mask & IN_DELETE_SELF) f.valid = false;
        continue;
      }
      const std::string_view name(ev->name);
      platform::AsciiUpperInto(upper_, name);
      if (f.valid && (ev->mask & (IN_CREATE | IN_MOVED_TO))) AddName(f, std::string(name), upper_);
      if (f.valid && (ev->mask & (IN_DELETE | IN_MOVED_FROM))) RemoveName(f, name, upper_);
      if (f.anyName || f.routeNames.count(upper_) != 0) ++f.generation;
    }
    if (events_.size() - static_cast<std::size_t>(n) >= kLargestEvent) return;
  }
}

void TFolderCache::AddName(TFolder& f, std::string name, const std::string& upper) {
  std::vector<std::string>& names = f.byUpper[upper];
  const auto at = std::lower_bound(names.begin(), names.end(), name);
  if (at == names.end() || *at != name) names.insert(at, std::move(name));
}

void TFolderCache::RemoveName(TFolder& f, std::string_view name, const std::string& upper) {
  const auto bucket = f.byUpper.find(upper);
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
  // A route may still point at it.
  if (it->second.routed) ++epoch_;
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

bool TFolderCache::Watch(int fd, TKey key, TFolder& f, bool local) {
  // A folder that lost its listing may also have lost its watch: after a
  // queue overflow the end of a deleted folder's watch is never read, and a
  // new folder given the same inode would be trusted through a dead watch.
  // Adding the watch again costs one call and returns the live one as it is.
  if (f.wd >= 0 && f.valid) return true;
  if (inotify_ < 0 || !local) return false;
  // Through the descriptor, so the watch is on the very folder opened.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(inotify_, self.c_str(), kWatchMask);
  if (wd < 0) {
    if (f.wd >= 0) byWatch_.erase(f.wd);
    f.wd = -1;
    return false;
  }
  if (wd == f.wd) return true;
  if (f.wd >= 0) byWatch_.erase(f.wd);
  const auto other = byWatch_.find(wd);
  if (other != byWatch_.end() && other->second != key) {
    // The kernel reuses the number of a watch whose end is still queued.
    const auto stale = folders_.find(other->second);
    if (stale != folders_.end()) {
      if (stale->second.routed) ++epoch_;
      stale->second.wd = -1;
      folders_.erase(stale);
    }
  }
  f.wd = wd;
  byWatch_[wd] = key;
  return true;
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
  ++f.generation;
  const TFsKind kind = KindOf(fd);
  Watch(fd, key, f, kind == fsLocal);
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
    platform::AsciiUpperInto(upper_, name);
    AddName(f, name, upper_);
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

TFolderCache::TFind TFolderCache::LookUp(TFolder& f, std::string_view name, std::string& found) {
  f.lastUse = ++useClock_;
  platform::AsciiUpperInto(upper_, name);
  const auto bucket = f.byUpper.find(upper_);
  if (bucket == f.byUpper.end()) return fnMissing;
  const std::vector<std::string>& names = bucket->second;
  const auto exact = std::lower_bound(names.begin(), names.end(), name);
  found = exact != names.end() && *exact == name ? *exact : names.front();
  return fnFound;
}

TFolderCache::TFind TFolderCache::FindLocked(const std::string& path, const struct stat& st, std::string_view name,
                                             std::string& found, TFolder** used) {
  const TKey key(st.st_dev, st.st_ino);
  TFolder* f = nullptr;
  const auto it = folders_.find(key);
  if (it != folders_.end() && Usable(it->second, st)) f = &it->second;
  if (!f) f = Relist(path, key);
  if (used) *used = f;
  if (!f) return fnUnlistable;
  return LookUp(*f, name, found);
}

TFolderCache::TFind TFolderCache::Find(const std::string& path, const struct stat& st, std::string_view name,
                                       std::string& found) {
  TLockGuard lock(mutex_);
  return FindLocked(path, st, name, found, nullptr);
}

void TFolderCache::Depend(TFolder& f, std::string_view name, std::vector<TStep>& steps) {
  platform::AsciiUpperInto(upper_, name);
  if (!f.anyName && f.routeNames.count(upper_) == 0) {
    if (f.routeNames.size() < kMaxRouteNames) {
      f.routeNames.insert(upper_);
    } else {
      f.anyName = true;
      f.routeNames.clear();
    }
  }
  f.routed = true;
  steps.push_back(TStep{&f, f.generation});
}

bool TFolderCache::Current(const TRoute& route) const {
  if (route.epoch != epoch_) return false;
  for (const TStep& step : route.steps)
    if (step.folder->generation != step.generation) return false;
  return route.last == nullptr || (route.last->valid && route.last->wd >= 0);
}

const TFolderCache::TAnchor& TFolderCache::AnchorOf(std::string_view base) {
  auto it = anchors_.find(base);
  if (it != anchors_.end() && it->second.epoch == epoch_) {
    const TAnchor& a = it->second;
    bool current = true;
    for (const TStep& step : a.steps) current = current && step.folder->generation == step.generation;
    if (current) return a;
  }
  if (it == anchors_.end()) {
    if (anchors_.size() >= kMaxAnchors) anchors_.clear();
    it = anchors_.emplace(std::string(base), TAnchor()).first;
  }
  TAnchor& a = it->second;
  a.steps.clear();
  a.usable = false;
  a.epoch = epoch_;
  if (base.empty() || base[0] != '/') return a;
  // What the base names hangs on the names above it. From the root down,
  // each folder is watched before the next name is opened in it, so a
  // change made meanwhile shows at the next drain; a link may lead
  // anywhere, so a base with one is never anchored.
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t at = 0;
  std::string_view name;
  bool failed = fd < 0;
  while (!failed && NextName(base, at, name)) {
    struct stat st;
    if (name == ".." || ::fstat(fd, &st) != 0) {
      failed = true;
      break;
    }
    const TKey key(st.st_dev, st.st_ino);
    TFolder& f = Slot(key);
    f.lastUse = ++useClock_;
    if (!Watch(fd, key, f, KindOf(fd) == fsLocal)) {
      failed = true;
      break;
    }
    Depend(f, name, a.steps);
    const int next = ::openat(fd, std::string(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    failed = fd < 0;
  }
  struct stat st;
  if (!failed && ::fstat(fd, &st) == 0) {
    a.base = TKey(st.st_dev, st.st_ino);
    // Folders dropped meanwhile may be among the steps.
    a.usable = a.epoch == epoch_;
  }
  CloseQuietly(fd);
  return a;
}

void TFolderCache::Walk(std::string_view base, std::string_view rest, TRoute& route, TResolved& resolved) {
  ++walks_;
  route.folder.assign(base);
  route.steps.clear();
  route.last = nullptr;
  route.epoch = epoch_;
  bool cacheable = Routing();
  TKey anchored;
  if (cacheable) {
    const TAnchor& anchor = AnchorOf(base);
    cacheable = anchor.usable;
    if (cacheable) {
      route.steps = anchor.steps;
      anchored = anchor.base;
    }
  }
  parts_.clear();
  std::size_t at = 0;
  std::string_view name;
  while (NextName(rest, at, name)) parts_.push_back(name);
  const std::size_t count = parts_.size();

  // A folder used must be the one its stat named: a replacement meanwhile
  // makes the route a one-off.
  const auto used = [this](const TFolder* f, const struct stat& st) {
    const auto it = folders_.find(TKey(st.st_dev, st.st_ino));
    return f && it != folders_.end() && &it->second == f && f->wd >= 0;
  };
  std::string& path = route.folder;
  struct stat folder;
  bool looking = count > 0 && IsFolder(path, folder);
  if (!looking || TKey(folder.st_dev, folder.st_ino) != anchored) cacheable = false;
  std::size_t k = 0;  // the next name to take
  while (looking && k + 1 < count) {
    TFolder* f = nullptr;
    const TFind found = FindLocked(path, folder, parts_[k], found_, &f);
    if (found == fnUnlistable || !used(f, folder)) cacheable = false;
    if (cacheable) Depend(*f, parts_[k], route.steps);
    JoinLinux(path, found == fnFound ? std::string_view(found_) : parts_[k]);
    ++k;
    if (found == fnMissing) {
      looking = false;
      break;
    }
    // What a link names may change without a notification here: only a
    // route of plain folders is kept. For anything else lstat is stat.
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0) {
      looking = false;
      break;
    }
    if (S_ISLNK(entry.st_mode)) {
      cacheable = false;
      if (::stat(path.c_str(), &entry) != 0) {
        looking = false;
        break;
      }
    }
    if (!S_ISDIR(entry.st_mode)) {
      looking = false;
      break;
    }
    folder = entry;
  }
  if (looking) {
    TFolder* f = nullptr;
    const TFind found = FindLocked(path, folder, parts_[k], found_, &f);
    if (found == fnUnlistable || !used(f, folder)) cacheable = false;
    route.last = f;
    route.lastStat = folder;
    resolved.parentKnown = true;
    resolved.parent = folder;
    Joined(resolved.path, path, found == fnFound ? std::string_view(found_) : parts_[k]);
  } else if (count == 0) {
    resolved.path = path;
  } else {
    // Whatever could not be looked up keeps the names as given.
    for (; k + 1 < count; ++k) JoinLinux(path, parts_[k]);
    Joined(resolved.path, path, parts_[count - 1]);
  }
  if (cacheable && route.last) route.last->routed = true;
  route.cacheable = cacheable && route.epoch == epoch_;
}

void TFolderCache::Resolve(std::string_view base, std::string_view rest, TResolved& resolved) {
  TLockGuard lock(mutex_);
  Drain();
  if (Routing()) {
    // The route's key: the base and the folder names, the last name apart.
    key_.assign(base);
    key_.push_back('\0');
    std::size_t at = 0;
    std::string_view name, last;
    while (NextName(rest, at, name)) {
      if (!last.empty()) {
        key_.append(last);
        key_.push_back('/');
      }
      last = name;
    }
    const auto it = routes_.find(std::string_view(key_));
    if (it != routes_.end() && Current(it->second)) {
      const TRoute& route = it->second;
      const uint64_t use = ++useClock_;
      for (const TStep& step : route.steps) step.folder->lastUse = use;
      if (route.last) {
        const TFind found = LookUp(*route.last, last, found_);
        resolved.parentKnown = true;
        resolved.parent = route.lastStat;
        Joined(resolved.path, route.folder, found == fnFound ? std::string_view(found_) : last);
      } else {
        Joined(resolved.path, route.folder, last);
      }
      return;
    }
    Walk(base, rest, walked_, resolved);
    if (walked_.cacheable && !last.empty()) {
      if (routes_.size() >= kMaxRoutes) routes_.clear();
      routes_.insert_or_assign(key_, walked_);
    }
    return;
  }
  Walk(base, rest, walked_, resolved);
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

std::size_t TFolderCache::Walks() const {
  TLockGuard lock(mutex_);
  return walks_;
}

}  // namespace platform::files::detail
