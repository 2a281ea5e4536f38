// Listings of folders for case-insensitive look-ups. A listing is kept
// current by the kernel's change notifications where it offers them, and is
// otherwise trusted only while the folder's change stamps are unchanged and
// were already old when the listing was taken (two changes within one tick
// of the file-system clock leave the same stamp).
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/threads/Mutex.h"

namespace platform::files::detail {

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

  // The layer changed this folder itself: a listing that only stamps guard
  // is dropped (a watched one learns of the change by notification).
  void Forget(const struct stat& st);

  std::size_t Listings() const;  // folder listings taken so far
  bool Watching() const { return inotify_ >= 0; }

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
  };

  bool Usable(const TFolder& f, const struct stat& st) const;
  TFolder* Relist(const std::string& path, TKey key);
  TFolder& Slot(TKey key);
  void Drop(std::map<TKey, TFolder>::iterator it);
  void ApplyEvents();
  static void AddName(TFolder& f, const std::string& name);
  static void RemoveName(TFolder& f, const std::string& name);
  static TStamp StampOf(const struct stat& st);

  mutable TMutex mutex_;
  std::map<TKey, TFolder> folders_;
  std::unordered_map<int, TKey> byWatch_;
  std::vector<char> events_;  // notifications read, whole events only
  int inotify_ = -1;
  std::size_t capacity_;
  TFsClock clock_;
  uint64_t useClock_ = 0;
  std::size_t listings_ = 0;
};

}  // namespace platform::files::detail
