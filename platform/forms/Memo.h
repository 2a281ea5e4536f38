// A memo control: a list of text lines that any thread may append to.
// Appending is cheap (no re-layout per line); the renderer hears of each
// line as it comes, a window renderer collects the new ones with
// UpdateSince on its own thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/forms/Controls.h"

namespace platform::forms {

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

class TMemo : public TControl {
 public:
  // A memo on no window (the activity log's tests use these).
  explicit TMemo(std::string name) : TMemo(nullptr, std::move(name)) {}
  TMemo(TControl* parent, std::string name);

  void Append(std::string_view line);
  void Clear();
  // The lines kept (the newest MaxLines at most).
  std::vector<std::string> Lines() const;
  std::size_t LineCount() const;
  std::string Line(std::size_t index) const;  // of those kept; empty past the end

  // A memo keeps its newest MaxLines lines; older ones go, so a flood of
  // lines never grows a long unattended run's memory.
  static constexpr std::size_t MaxLines = 5000;

  // What a view that has seen `seenCount` lines since clear number
  // `seenClears` must add: all lines after a clear it has not seen. At most
  // maxLines of them, so a view catching up with a flood takes it in parts
  // (Count tells how many there are). Counts are of every line appended
  // since the clear; lines a view fell too far behind for are skipped, and
  // First says where the returned ones start.
  struct TUpdate {
    uint64_t Clears = 0;     // clears so far
    std::size_t Count = 0;   // lines appended since the clear
    std::size_t First = 0;   // count of the first line in Lines
    bool Cleared = false;    // the view must empty itself first
    std::vector<std::string> Lines;
  };
  TUpdate UpdateSince(uint64_t seenClears, std::size_t seenCount, std::size_t maxLines = SIZE_MAX) const;

  bool ReadOnly() const;
  void SetReadOnly(bool readOnly);
  bool WordWrap() const;
  void SetWordWrap(bool wrap);
  TScrollStyle ScrollBars() const;
  void SetScrollBars(TScrollStyle bars);

  // Called with no lock held, in the order of the appends and clears (a
  // thread that finds another delivering leaves its event to it).
  using TAppendListener = std::function<void(const TMemo&, std::string_view line)>;
  using TClearListener = std::function<void(const TMemo&)>;
  void SetListeners(TAppendListener onAppend, TClearListener onClear);

 private:
  mutable std::mutex linesMutex_;
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;  // oldest lines gone since the clear
  uint64_t clears_ = 0;
  TAppendListener onAppend_;
  TClearListener onClear_;
  struct TEvent {
    bool Clear;
    std::string Line;
  };
  std::deque<TEvent> events_;  // for the renderer and the listeners
  bool delivering_ = false;
  void Deliver(std::unique_lock<std::mutex>& lock);

  bool readOnly_ = false;
  bool wordWrap_ = true;
  TScrollStyle scrollBars_ = ssNone;
};

}  // namespace platform::forms
