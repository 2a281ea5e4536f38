// The send side's progress fields during a run. All divisions truncate.
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/sending/SendInternal.h"

namespace sending {

namespace {

constexpr int FileSlot = 2;
constexpr int RunSlot = 3;

// Estimates below this many seconds are shown; others mean nothing yet.
constexpr int64_t ShownSecondsLimit = 9999;

constexpr int LinesPerCheck = 16;

bool Shown(int64_t seconds) { return seconds >= 0 && seconds < ShownSecondsLimit; }

}  // namespace

void Show(TField field, std::string_view text) { ShowDeskField(field, text); }
void Show(TField field, int64_t value) { ShowDeskField(field, std::to_string(value)); }

void ShowPercent(TField field, int64_t part, int64_t whole) {
  if (whole >= 1) Show(field, std::to_string(part * 100 / whole) + "%");
}

void TRunProgress::Begin(std::string_view fileName, int64_t fileSize) {
  fileSize_ = fileSize;
  Show(&TRelaydesk::CurrentFilename, fileName);
  CurrentFileSizeText = std::to_string(fileSize);
  Show(&TRelaydesk::CurrentFileSize, CurrentFileSizeText);
  StartStopwatch(FileSlot);
  lastSecond_ = -1;
  linesSinceCheck_ = LinesPerCheck - 1;  // the first line shows at once
}

void TRunProgress::Step(int64_t bytes) {
  // Reading the clock costs more than encoding a line, so it is read once
  // per few lines: a second's change is still seen within about 1 KB.
  if (++linesSinceCheck_ < LinesPerCheck) return;
  linesSinceCheck_ = 0;
  const int32_t seconds = StopwatchSeconds(FileSlot);
  if (seconds == lastSecond_) return;
  lastSecond_ = seconds;
  const int64_t sent = BytesSentBefore + bytes;
  Show(&TRelaydesk::TotalProgress, sent);
  Show(&TRelaydesk::CurrentProgress, bytes);
  ShowPercent(&TRelaydesk::CurrentPercent, bytes, fileSize_);
  ShowPercent(&TRelaydesk::TotalPercent, sent, SendList.UniqueBytes);
  if (seconds >= 1) {
    const int64_t speed = bytes / seconds;
    if (speed >= 1) {
      const int64_t left = fileSize_ / speed - seconds;
      if (Shown(left)) {
        Show(&TRelaydesk::SecondsLeftofFile, left);
        Show(&TRelaydesk::CurrentCPS, speed);
        Show(&TRelaydesk::TotalCPS, SpeedCount == 0 ? speed : (SpeedSum / SpeedCount + speed) / 2);
      }
    }
  }
  // The whole run's estimate: what is left of the unique bytes at the rate
  // of the run so far (every byte sent in the run over its seconds).
  const int32_t runSeconds = StopwatchSeconds(RunSlot);
  const int64_t runSpeed = runSeconds >= 1 ? sent / runSeconds : 0;
  if (runSpeed >= 1 && Shown((SendList.UniqueBytes - sent) / runSpeed))
    Show(&TRelaydesk::TotalSecondsLeft, (SendList.UniqueBytes - sent) / runSpeed);
  else
    Show(&TRelaydesk::TotalSecondsLeft, "");
}

void TRunProgress::End(int64_t bytes) {
  BytesSentBefore += bytes;
  const int32_t seconds = StopwatchSeconds(FileSlot);
  const int64_t speed = seconds >= 1 ? bytes / seconds : 0;
  if (speed >= 1) {
    WriteActivity(true, "-- Speed was " + std::to_string(speed) + " characters per second (CPS)");
    SpeedSum = static_cast<int32_t>(SpeedSum + speed);
    ++SpeedCount;
  }
  Show(&TRelaydesk::TotalProgress, BytesSentBefore);
  ShowPercent(&TRelaydesk::TotalPercent, BytesSentBefore, SendList.UniqueBytes);
}

void TRunProgress::TextMail(std::string_view fileName, int64_t fileSize) {
  Show(&TRelaydesk::CurrentFilename, fileName);
  CurrentFileSizeText = std::to_string(fileSize);
  Show(&TRelaydesk::CurrentFileSize, CurrentFileSizeText);
  Show(&TRelaydesk::TotalProgress, BytesSentBefore + fileSize);
  Show(&TRelaydesk::CurrentProgress, fileSize);
  if (fileSize >= 1) Show(&TRelaydesk::CurrentPercent, "100%");
  ShowPercent(&TRelaydesk::TotalPercent, BytesSentBefore + fileSize, SendList.UniqueBytes);
  BytesSentBefore += fileSize;
}

void TRunProgress::ClearCurrent() {
  for (TField field : {&TRelaydesk::CurrentFilename, &TRelaydesk::CurrentPercent, &TRelaydesk::CurrentProgress,
                       &TRelaydesk::CurrentFileSize})
    Show(field, "");
  CurrentFileSizeText.clear();
}

}  // namespace sending
