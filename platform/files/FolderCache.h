// Listings of folders for case-insensitive look-ups. A listing is kept
// current by the kernel's change notifications where it offers them, and is
// otherwise trusted only while the folder's change stamps are unchanged and
// were already old when the listing was taken (two changes within one tick
// of the file-system clock leave the same stamp).
//
// On top of the listings sits a cache of routes: a folder text (a base
// folder and the names below it) with the Linux folder it leads to. A route
// is reused without any system call while every folder it passed through is
// watched and has seen no change to the names it looked up, and the mount
// table is unchanged; anything else walks the path afresh, folder by folder.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/threads/Mutex.h"

namespace platform::files::detail {

struct TResolved;

class TFolderCache {
 public:
  enum TFind { fnFound, fnMissing, fnUnlistable };

  // The file-system clock (nanoseconds since 1970) that stamps changes.
  using TFsClock = int64_t (*)();
  static int64_t CoarseRealTime();

  // watch: use change notifications (off: stamps alone, as on file systems
  // without them). capacity: folders kept; the least recently used goes.
  explicit TFolderCache(bool watch, std::size_t capacity = 256, TFsClock clock = CoarseRealTime);
  ~TFolderCache();
  TFolderCache(const TFolderCache&) = delete;
  TFolderCache& operator=(const TFolderCache&) = delete;

  // Applies the notifications that have arrived. Call once before a series
  // of look-ups, so that changes finished before it are seen.
  void Sync();

  // Looks `name` up in the folder at `path`, whose stat is `st`: the exact
  // name when it is there, else the first case-insensitive match in byte
  // order (into `found`).
  TFind Find(const std::string& path, const struct stat& st, std::string_view name,
             std::string& found);

  // Resolves the components of `rest` (separated by "\" or "/", empty and
  // "." ones skipped) below the Linux folder `base`, applying the
  // notifications first: each existing folder on the way and the last name
  // are found case-insensitively, the rest keep their names as given.
  // `rest` must hold at least one component.
  void Resolve(std::string_view base, std::string_view rest, TResolved& resolved);

  // The layer changed this folder itself: a listing that only stamps guard
  // is dropped (a watched one learns of the change by notification).
  void Forget(const struct stat& st);

  std::size_t Listings() const;  // folder listings taken so far
  std::size_t Walks() const;     // resolutions that could not reuse a route
  bool Watching() const { return inotify_ >= 0; }
  bool Routing() const { return epoll_ >= 0; }  // routes are kept

 private:
  using TKey = std::pair<uint64_t, uint64_t>;  // device, inode
  struct TStamp {
    int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    int64_t size = 0;
    uint64_t links = 0;
    bool operator==(const TStamp&) const = default;
  };
  struct TFolder {
    std::unordered_map<std::string, std::vector<std::string>> byUpper;  // each sorted by bytes
    TStamp stamp;
    bool valid = false;
    bool trusted = false;  // stamps old enough to show any later change
    int wd = -1;
    uint64_t lastUse = 0;
    // Routes depend on these names (upper case) in this folder: a change to
    // one of them, or to the folder itself, moves the generation on.
    std::unordered_set<std::string> routeNames;
    bool anyName = false;  // too many names to track: every change counts
    uint64_t generation = 0;
    bool routed = false;  // a route may point here
  };
  struct TStep {
    TFolder* folder;
    uint64_t generation;
  };
  struct TRoute {
    std::string folder;  // the Linux folder reached, unresolved names as given
    std::vector<TStep> steps;
    TFolder* last = nullptr;  // where the last name is looked up; none: a folder is missing
    struct stat lastStat {};
    uint64_t epoch = 0;
    bool cacheable = false;
  };
  struct TAnchor {
    std::vector<TStep> steps;  // the folders above a base, each watched for its one child
    TKey base{};               // the folder the base named
    uint64_t epoch = 0;
    bool usable = false;
  };
  struct TTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <typename T>
  using TByText = std::unordered_map<std::string, T, TTextHash, std::equal_to<>>;

  bool Usable(const TFolder& f, const struct stat& st) const;
  TFind FindLocked(const std::string& path, const struct stat& st, std::string_view name, std::string& found,
                   TFolder** used);
  TFind LookUp(TFolder& f, std::string_view name, std::string& found);
  TFolder* Relist(const std::string& path, TKey key);
  TFolder& Slot(TKey key);
  bool Watch(int fd, TKey key, TFolder& f, bool local);
  void Drop(std::map<TKey, TFolder>::iterator it);
  void Drain();
  void ApplyEvents();
  bool Current(const TRoute& route) const;
  const TAnchor& AnchorOf(std::string_view base);
  void Walk(std::string_view base, std::string_view rest, TRoute& route, TResolved& resolved);
  void Depend(TFolder& f, std::string_view name, std::vector<TStep>& steps);
  static void AddName(TFolder& f, std::string name, const std::string& upper);
  static void RemoveName(TFolder& f, std::string_view name, const std::string& upper);
  static TStamp StampOf(const struct stat& st);

  mutable TMutex mutex_;
  std::map<TKey, TFolder> folders_;
  std::unordered_map<int, TKey> byWatch_;
  std::vector<char> events_;  // notifications read, whole events only
  int inotify_ = -1;
  int epoll_ = -1;   // the notifications and the mount table, asked at once
  int mounts_ = -1;  // the mount table, which signals its changes
  std::size_t capacity_;
  TFsClock clock_;
  uint64_t useClock_ = 0;
  std::size_t listings_ = 0;
  std::size_t walks_ = 0;
  // Moves on whenever a folder is dropped or a change may have been missed:
  // routes and anchors of an older epoch are never used.
  uint64_t epoch_ = 1;
  TByText<TRoute> routes_;
  TByText<TAnchor> anchors_;
  std::string key_, upper_, found_;  // scratch, reused under the lock
  std::vector<std::string_view> parts_;
  TRoute walked_;
};

}  // namespace platform::files::detail
