// Where the receive task shows its progress: the receive side's fields,
// one setter each. The program binds them to the main window; an empty
// text empties the field.
#pragma once
#include <string_view>

class TGetProgress {
 public:
  virtual ~TGetProgress() = default;
  virtual void ShowTotalMessages(std::string_view Text) = 0;
  virtual void ShowTotalBytes(std::string_view Text) = 0;
  virtual void ShowCurrentMsg(std::string_view Text) = 0;
  virtual void ShowFilename(std::string_view Text) = 0;
  virtual void ShowByteProgress(std::string_view Text) = 0;
  virtual void ShowCPS(std::string_view Text) = 0;
};

// Shows nothing: for a loop run where no window has fields.
class TNoGetProgress : public TGetProgress {
 public:
  void ShowTotalMessages(std::string_view) override {}
  void ShowTotalBytes(std::string_view) override {}
  void ShowCurrentMsg(std::string_view) override {}
  void ShowFilename(std::string_view) override {}
  void ShowByteProgress(std::string_view) override {}
  void ShowCPS(std::string_view) override {}
};
