// The activity log: one writer for the send-side and receive-side streams,
// each shown in its memo and, while a task of that side runs, appended to
// SEND.LOG or RECEIVE.LOG in the program folder.
#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>

namespace platform::forms {
class TMemo;
}

extern std::atomic<bool> SendLogOpen;
extern std::atomic<bool> ReceiveLogOpen;

// The memos the streams are shown in (the main window's SendActivity and
// GetActivity); lines written before they are bound reach only the logs.
void BindActivityMemos(platform::forms::TMemo* sendActivity, platform::forms::TMemo* getActivity);

void WriteActivity(bool sendSide, std::string_view line);
void OpenLog(bool sendSide);
void CloseLog(bool sendSide);

// LogSize in bytes (the configuration's LOGSIZE x 1000); 0 = no limit.
void SetLogSizeLimit(uint16_t bytes);
