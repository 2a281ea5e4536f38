#include "platform/forms/Memo.h"

namespace platform::forms {

void TMemo::Append(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(line);
  if (onAppend_) onAppend_(*this, line);
}

void TMemo::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  if (onClear_) onClear_(*this);
}

std::vector<std::string> TMemo::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::size_t TMemo::LineCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

std::string TMemo::Line(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < lines_.size() ? lines_[index] : std::string();
}

void TMemo::SetListeners(TAppendListener onAppend, TClearListener onClear) {
  std::lock_guard<std::mutex> lock(mutex_);
  onAppend_ = std::move(onAppend);
  onClear_ = std::move(onClear);
}

}  // namespace platform::forms
