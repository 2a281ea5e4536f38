// The activity log: one writer for the send-side and receive-side streams,
// each shown in its memo and, while a task of that side runs, appended to
// SEND.LOG or RECEIVE.LOG in the program folder.
#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>

#include "netferry/core/Side.h"

namespace platform::forms {
class TMemo;
}

extern std::atomic<bool> SendLogOpen;
extern std::atomic<bool> ReceiveLogOpen;

// The memos the streams are shown in (the main window's SendActivity and
// GetActivity); lines written before they are bound reach only the logs.
void BindActivityMemos(platform::forms::TMemo* sendActivity, platform::forms::TMemo* getActivity);

void WriteActivity(TSide Side, std::string_view line);
void OpenLog(TSide Side);
void CloseLog(TSide Side);

// While one lives, the side's lines reach its memo only, not its log file:
// the stretches of a mail's content and a fetched mail's text, whose lines
// are no record of the dialogue. Mutes nest; the log stays open meanwhile.
class TLogMute {
 public:
  explicit TLogMute(TSide Side);
  ~TLogMute();
  TLogMute(const TLogMute&) = delete;
  TLogMute& operator=(const TLogMute&) = delete;

 private:
  TSide side_;
};
// The side's log is open and not muted: what is written now is recorded
// in the file (a session shows its commands only then).
bool LogRecording(TSide Side);

// LogSize in bytes (the configuration's LOGSIZE x 1000); 0 = no limit.
void SetLogSizeLimit(uint16_t bytes);
