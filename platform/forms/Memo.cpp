/*
 * Keeps a bounded list of lines and passes each change on in two ways. Append and Clear change the
 * list and queue an event under one lock, then Deliver pushes events to the renderer and
 * listeners; MarkChanged follows once the lock is released. Views that pull instead call
 * UpdateSince, which finds the missing lines from the clear number and the running count.
 */
#include "platform/forms/Memo.h"

#include <algorithm>

#include "platform/forms/Renderer.h"

namespace platform::forms {

TMemo::TMemo(TControl* parent, std::string name) : TControl(parent, ckMemo, std::move(name)) {}

void TMemo::Append(std::string_view line) {
  {
    std::unique_lock<std::mutex> lock(linesMutex_);
    lines_.emplace_back(line);
    if (lines_.size() > MaxLines) {
      lines_.pop_front();
      // Keeps dropped_ + lines_.size() equal to the lines appended since the clear, which
      // UpdateSince relies on.
      ++dropped_;
    }
    events_.push_back({false, std::string(line)});
    Deliver(lock);
  }
  MarkChanged(chLines);
}

void TMemo::Clear() {
  {
    std::unique_lock<std::mutex> lock(linesMutex_);
    lines_.clear();
    dropped_ = 0;
    ++clears_;
    events_.push_back({true, {}});
    Deliver(lock);
  }
  MarkChanged(chLines);
}

// Hands the events to the renderer and the listeners with the lock let go,
// one thread at a time, so they arrive in order without any thread waiting
// on another's listener.
void TMemo::Deliver(std::unique_lock<std::mutex>& lock) {
  // A listener that appends to this same memo also returns here; the loop already running delivers
  // its event next.
  if (delivering_) return;
  delivering_ = true;
  while (!events_.empty()) {
    TEvent event = std::move(events_.front());
    events_.pop_front();
    // Copied under the lock, so SetListeners can replace them while a call is running.
    const TAppendListener onAppend = onAppend_;
    const TClearListener onClear = onClear_;
    lock.unlock();
    try {
      if (event.Clear) {
        if (onClear) onClear(*this);
      } else {
        Renderer().MemoAppended(*this, event.Line);
        if (onAppend) onAppend(*this, event.Line);
      }
    } catch (...) {
      lock.lock();
      // Without this reset one throwing listener would end delivery for good, as later calls would
      // return at the first check.
      delivering_ = false;
      throw;
    }
    lock.lock();
  }
  delivering_ = false;
}

std::vector<std::string> TMemo::Lines() const {
  std::lock_guard<std::mutex> lock(linesMutex_);
  return {lines_.begin(), lines_.end()};
}

std::size_t TMemo::LineCount() const {
  std::lock_guard<std::mutex> lock(linesMutex_);
  return lines_.size();
}

std::string TMemo::Line(std::size_t index) const {
  std::lock_guard<std::mutex> lock(linesMutex_);
  return index < lines_.size() ? lines_[index] : std::string();
}

TMemo::TUpdate TMemo::UpdateSince(uint64_t seenClears, std::size_t seenCount, std::size_t maxLines) const {
  std::lock_guard<std::mutex> lock(linesMutex_);
  TUpdate update;
  update.Clears = clears_;
  update.Count = dropped_ + lines_.size();
  std::size_t from = seenCount;
  if (seenClears != clears_ || seenCount > update.Count) {
    update.Cleared = true;
    from = 0;
  }
  // After 5200 appends dropped_ is 200 and Count 5200. A view that has seen 100 starts at First =
  // 200, index 0; one that has seen 5150 starts at index 4950 and gets the last 50.
  from = std::max(from, dropped_);
  update.First = from;
  const std::size_t kept = from - dropped_;
  const std::size_t count = std::min(maxLines, lines_.size() - kept);
  update.Lines.assign(lines_.begin() + static_cast<std::ptrdiff_t>(kept),
                      lines_.begin() + static_cast<std::ptrdiff_t>(kept + count));
  return update;
}

bool TMemo::ReadOnly() const {
  return Read([&] { return readOnly_; });
}
void TMemo::SetReadOnly(bool readOnly) {
  // Stores the new value and returns whether it differs from the old one.
  Update(chStyle, [&] { return std::exchange(readOnly_, readOnly) != readOnly; });
}
bool TMemo::WordWrap() const {
  return Read([&] { return wordWrap_; });
}
void TMemo::SetWordWrap(bool wrap) {
  Update(chStyle, [&] { return std::exchange(wordWrap_, wrap) != wrap; });
}
TScrollStyle TMemo::ScrollBars() const {
  return Read([&] { return scrollBars_; });
}
void TMemo::SetScrollBars(TScrollStyle bars) {
  Update(chStyle, [&] { return std::exchange(scrollBars_, bars) != bars; });
}

void TMemo::SetListeners(TAppendListener onAppend, TClearListener onClear) {
  std::lock_guard<std::mutex> lock(linesMutex_);
  onAppend_ = std::move(onAppend);
  onClear_ = std::move(onClear);
}

}  // namespace platform::forms
