// Where the send task shows its progress: the send side's fields, one
// setter each. The program binds them to the main window; an empty text
// empties the field.
#pragma once
#include <string_view>

class TSendProgress {
 public:
  virtual ~TSendProgress() = default;
  virtual void ShowCurrentFilename(std::string_view Text) = 0;
  virtual void ShowCurrentFileSize(std::string_view Text) = 0;
  virtual void ShowCurrentProgress(std::string_view Text) = 0;
  virtual void ShowCurrentPercent(std::string_view Text) = 0;
  virtual void ShowCurrentCPS(std::string_view Text) = 0;
  virtual void ShowSecondsLeftofFile(std::string_view Text) = 0;
  virtual void ShowTotalFileSize(std::string_view Text) = 0;
  virtual void ShowTotalFiles(std::string_view Text) = 0;
  virtual void ShowFilesSent(std::string_view Text) = 0;
  virtual void ShowTotalProgress(std::string_view Text) = 0;
  virtual void ShowTotalPercent(std::string_view Text) = 0;
  virtual void ShowTotalCPS(std::string_view Text) = 0;
  virtual void ShowTotalSecondsLeft(std::string_view Text) = 0;
  virtual void ShowTimeout(std::string_view Text) = 0;
};
