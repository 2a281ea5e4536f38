#include "netferry/core/Activity.h"

#include <string>

#include "netferry/core/Helpers.h"
#include "platform/files/Files.h"
#include "platform/forms/Memo.h"
#include "platform/runtime/RunError.h"
#include "platform/threads/Mutex.h"

std::atomic<bool> SendLogOpen{false};
std::atomic<bool> ReceiveLogOpen{false};

namespace {

namespace files = platform::files;

constexpr std::size_t ActivityLineLength = 132;

struct TSide {
  TSide(const char* fileName, std::atomic<bool>& open) : FileName(fileName), Open(open) {}
  const char* FileName;
  std::atomic<bool>& Open;
  platform::forms::TMemo* Memo = nullptr;
  files::TTextWriter Log;
};

// One writer at a time for both sides, so memo lines and file lines of
// different threads never interleave and the open/close lines stay at the
// edges of their section.
platform::TMutex activityMutex;
TSide sendSide{"SEND.LOG", SendLogOpen};
TSide receiveSide{"RECEIVE.LOG", ReceiveLogOpen};
std::atomic<uint16_t> logSizeLimit{0};

TSide& SideOf(bool send) { return send ? sendSide : receiveSide; }

std::string MaskPassword(bool send, std::string line) {
  // The POP3 login writes its password in the clear; only the receive side
  // carries it.
  if (!send && line.compare(0, 7, "-> PASS") == 0) line = line.substr(0, 7) + " [PASSWORD]";
  return line;
}

// A log that cannot take a line or be closed ends the program; before the
// fatal policy is in force the error is an exception, so the side is left
// closed and later lines reach the memo only.
[[noreturn]] void LogFailed(TSide& side) {
  side.Log.Close();
  side.Open = false;
  platform::RunError(platform::reFileWrite);
}

// Caller holds activityMutex.
void WriteLocked(bool send, std::string_view text) {
  TSide& side = SideOf(send);
  const std::string line = MaskPassword(send, Cut(text, ActivityLineLength));
  if (side.Memo) side.Memo->Append(line);
  if (!side.Open) return;
  // Flushed per line: a crash loses nothing, and a full disk shows at the
  // line that did not fit.
  if (!side.Log.WriteLine(line) || !side.Log.Flush()) LogFailed(side);
}

std::string StampedLine(const char* what) {
  return std::string(what) + DateText() + " " + TimeText();
}

}  // namespace

void BindActivityMemos(platform::forms::TMemo* sendActivity, platform::forms::TMemo* getActivity) {
  platform::TLockGuard lock(activityMutex);
  sendSide.Memo = sendActivity;
  receiveSide.Memo = getActivity;
}

void SetLogSizeLimit(uint16_t bytes) { logSizeLimit = bytes; }

void WriteActivity(bool send, std::string_view line) {
  platform::TLockGuard lock(activityMutex);
  WriteLocked(send, line);
}

void OpenLog(bool send) {
  platform::TLockGuard lock(activityMutex);
  TSide& side = SideOf(send);
  if (side.Open) return;
  // The configuration reading clears the flag without closing; let go of a
  // file left over that way before opening afresh.
  if (side.Log.IsOpen()) side.Log.Close();

  const std::string name = files::ExtractFilePath(files::ProgramFile()) + side.FileName;
  const uint16_t limit = logSizeLimit;
  // Started afresh once too large, never cut.
  if (limit != 0 && files::FileSize(name) > static_cast<int64_t>(limit)) files::DeleteFile(name);

  if (!side.Log.Open(name, true) && !side.Log.Open(name, false)) return;
  side.Open = true;
  WriteLocked(send, StampedLine("-- Logfile opened "));
}

void CloseLog(bool send) {
  platform::TLockGuard lock(activityMutex);
  TSide& side = SideOf(send);
  if (!side.Open) return;
  WriteLocked(send, StampedLine("-- Logfile closed "));
  WriteLocked(send, "");
  side.Open = false;
  if (!side.Log.Close()) platform::RunError(platform::reFileWrite);
}
