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
// What one task may add to its log: 16 times the largest LOGSIZE, so a
// flood of lines cannot fill the disk between two starts of a side, which
// is when the size limit is applied.
constexpr uint64_t LogSessionBytes = 1024 * 1024;

struct TSideLog {
  TSideLog(const char* fileName, std::atomic<bool>& open) : FileName(fileName), Open(open) {}
  const char* FileName;
  std::atomic<bool>& Open;
  platform::forms::TMemo* Memo = nullptr;
  files::TTextWriter Log;
  uint64_t Written = 0;  // bytes of this task's section
  bool Full = false;     // the section reached LogSessionBytes
  std::atomic<int> Mutes{0};  // TLogMute objects alive for the side
};

// One writer at a time for both sides, so memo lines and file lines of
// different threads never interleave and the open/close lines stay at the
// edges of their section.
platform::TMutex activityMutex;
TSideLog sendSide{"SEND.LOG", SendLogOpen};
TSideLog receiveSide{"RECEIVE.LOG", ReceiveLogOpen};
std::atomic<uint16_t> logSizeLimit{0};

TSideLog& LogOf(TSide side) { return side == TSide::Send ? sendSide : receiveSide; }

std::string MaskPassword(TSide side, std::string line) {
  // The POP3 login writes its password in the clear; only the receive side
  // carries it.
  if (side == TSide::Receive && line.compare(0, 7, "-> PASS") == 0) line = line.substr(0, 7) + " [PASSWORD]";
  return line;
}

// Lines carry bytes of servers and FidoNet files: a control character could
// forge a line (a bare CR) or drive a terminal (an escape), so each one but
// TAB is shown as "?".
std::string ShownLine(std::string line) {
  for (char& c : line)
    if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127) c = '?';
  return line;
}

// A log that cannot take a line or be closed ends the program; before the
// fatal policy is in force the error is an exception, so the side is left
// closed and later lines reach the memo only.
[[noreturn]] void LogFailed(TSideLog& side) {
  side.Log.Close();
  side.Open = false;
  platform::RunError(platform::reFileWrite);
}

void WriteLogLine(TSideLog& side, std::string_view line) {
  side.Written += line.size() + 2;
  // Flushed per line: a crash loses nothing, and a full disk shows at the
  // line that did not fit.
  if (!side.Log.WriteLine(line) || !side.Log.Flush()) LogFailed(side);
}

// Caller holds activityMutex. The section's edges are always written.
void WriteLocked(TSide which, std::string_view text, bool edge = false) {
  TSideLog& side = LogOf(which);
  const std::string line = ShownLine(MaskPassword(which, Cut(text, ActivityLineLength)));
  if (side.Memo) side.Memo->Append(line);
  if (!side.Open || (!edge && side.Mutes > 0)) return;
  if (!edge && side.Full) return;
  if (!edge && side.Written + line.size() + 2 > LogSessionBytes) {
    side.Full = true;
    WriteLogLine(side, "-- Log full, further lines of this task are not logged");
    return;
  }
  WriteLogLine(side, line);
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

void WriteActivity(TSide side, std::string_view line) {
  platform::TLockGuard lock(activityMutex);
  WriteLocked(side, line);
}

TLogMute::TLogMute(TSide side) : side_(side) { ++LogOf(side_).Mutes; }
TLogMute::~TLogMute() { --LogOf(side_).Mutes; }

bool LogRecording(TSide which) {
  const TSideLog& side = LogOf(which);
  return side.Open && side.Mutes == 0;
}

void OpenLog(TSide which) {
  platform::TLockGuard lock(activityMutex);
  TSideLog& side = LogOf(which);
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
  side.Written = 0;
  side.Full = false;
  WriteLocked(which, StampedLine("-- Logfile opened "), true);
}

void CloseLog(TSide which) {
  platform::TLockGuard lock(activityMutex);
  TSideLog& side = LogOf(which);
  if (!side.Open) return;
  WriteLocked(which, StampedLine("-- Logfile closed "), true);
  WriteLocked(which, "", true);
  side.Open = false;
  if (!side.Log.Close()) platform::RunError(platform::reFileWrite);
}
