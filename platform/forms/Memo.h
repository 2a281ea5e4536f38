// A memo control: a list of text lines that any thread may append to.
// Appending is cheap (no re-layout per line); a renderer learns of each
// line through its listener.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::forms {

class TMemo {
 public:
  explicit TMemo(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  void Append(std::string_view line);
  void Clear();
  std::vector<std::string> Lines() const;
  std::size_t LineCount() const;
  std::string Line(std::size_t index) const;  // empty past the end

  // Called with the memo's lock held, so lines reach a renderer in order.
  // Keep it short: one write, one queued update.
  using TAppendListener = std::function<void(const TMemo&, std::string_view line)>;
  using TClearListener = std::function<void(const TMemo&)>;
  void SetListeners(TAppendListener onAppend, TClearListener onClear);

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  TAppendListener onAppend_;
  TClearListener onClear_;
};

}  // namespace platform::forms
