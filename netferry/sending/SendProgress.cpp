// The send side's progress fields during a run. All divisions truncate.
#include "netferry/core/Activity.h"
#include "netferry/sending/SendInternal.h"

namespace sending {

namespace {


// Estimates below this many seconds are shown; others mean nothing yet.
constexpr int64_t ShownSecondsLimit = 9999;

constexpr int LinesPerCheck = 16;

bool Shown(int64_t seconds) { return seconds >= 0 && seconds < ShownSecondsLimit; }

std::string Number(int64_t value) { return std::to_string(value); }

using TSetter = void (TSendProgress::*)(std::string_view);

// "N%" of part in whole; a percentage of nothing leaves its field as it was.
void ShowPercent(TSendProgress& fields, TSetter show, int64_t part, int64_t whole) {
  if (whole >= 1) (fields.*show)(std::to_string(part * 100 / whole) + "%");
}

}  // namespace

void TRunProgress::Begin(std::string_view fileName, int64_t fileSize) {
  fileSize_ = fileSize;
  fields_.ShowCurrentFilename(fileName);
  CurrentFileSizeText = Number(fileSize);
  fields_.ShowCurrentFileSize(CurrentFileSizeText);
  file_.Start();
  lastSecond_ = -1;
  linesSinceCheck_ = LinesPerCheck - 1;  // the first line shows at once
}

void TRunProgress::Step(int64_t bytes) {
  // Reading the clock costs more than encoding a line, so it is read once
  // per few lines: a second's change is still seen within about 1 KB.
  if (++linesSinceCheck_ < LinesPerCheck) return;
  linesSinceCheck_ = 0;
  const int32_t seconds = file_.Seconds();
  if (seconds == lastSecond_) return;
  lastSecond_ = seconds;
  const int64_t sent = BytesSentBefore + bytes;
  fields_.ShowTotalProgress(Number(sent));
  fields_.ShowCurrentProgress(Number(bytes));
  ShowPercent(fields_, &TSendProgress::ShowCurrentPercent, bytes, fileSize_);
  ShowPercent(fields_, &TSendProgress::ShowTotalPercent, sent, list_.UniqueBytes);
  if (seconds >= 1) {
    const int64_t speed = bytes / seconds;
    if (speed >= 1) {
      const int64_t left = fileSize_ / speed - seconds;
      if (Shown(left)) {
        fields_.ShowSecondsLeftofFile(Number(left));
        fields_.ShowCurrentCPS(Number(speed));
        fields_.ShowTotalCPS(Number(SpeedCount == 0 ? speed : (SpeedSum / SpeedCount + speed) / 2));
      }
    }
  }
  // The whole run's estimate: what is left of the unique bytes at the rate
  // of the run so far (every byte sent in the run over its seconds).
  const int32_t runSeconds = Run.Seconds();
  const int64_t runSpeed = runSeconds >= 1 ? sent / runSeconds : 0;
  if (runSpeed >= 1 && Shown((list_.UniqueBytes - sent) / runSpeed))
    fields_.ShowTotalSecondsLeft(Number((list_.UniqueBytes - sent) / runSpeed));
  else
    fields_.ShowTotalSecondsLeft("");
}

void TRunProgress::End(int64_t bytes) {
  BytesSentBefore += bytes;
  const int32_t seconds = file_.Seconds();
  const int64_t speed = seconds >= 1 ? bytes / seconds : 0;
  if (speed >= 1) {
    WriteActivity(true, "-- Speed was " + std::to_string(speed) + " characters per second (CPS)");
    SpeedSum = static_cast<int32_t>(SpeedSum + speed);
    ++SpeedCount;
  }
  fields_.ShowTotalProgress(Number(BytesSentBefore));
  ShowPercent(fields_, &TSendProgress::ShowTotalPercent, BytesSentBefore, list_.UniqueBytes);
}

void TRunProgress::TextMail(std::string_view fileName, int64_t fileSize) {
  fields_.ShowCurrentFilename(fileName);
  CurrentFileSizeText = Number(fileSize);
  fields_.ShowCurrentFileSize(CurrentFileSizeText);
  fields_.ShowTotalProgress(Number(BytesSentBefore + fileSize));
  fields_.ShowCurrentProgress(Number(fileSize));
  if (fileSize >= 1) fields_.ShowCurrentPercent("100%");
  ShowPercent(fields_, &TSendProgress::ShowTotalPercent, BytesSentBefore + fileSize, list_.UniqueBytes);
  BytesSentBefore += fileSize;
}

void TRunProgress::ClearCurrent() {
  fields_.ShowCurrentFilename("");
  fields_.ShowCurrentPercent("");
  fields_.ShowCurrentProgress("");
  fields_.ShowCurrentFileSize("");
  CurrentFileSizeText.clear();
}

}  // namespace sending
