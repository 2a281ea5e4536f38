// The platform mutex: one holder at a time, with a try-lock for checks that
// must return at once when busy.
#pragma once
#include <mutex>

namespace platform {

class TMutex {
 public:
  void Lock() { m_.lock(); }
  bool TryLock() { return m_.try_lock(); }
  void Unlock() { m_.unlock(); }

  // Lets std::lock_guard / std::unique_lock take it.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  std::mutex m_;
};

using TLockGuard = std::lock_guard<TMutex>;

}  // namespace platform
