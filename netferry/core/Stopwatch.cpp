#include "netferry/core/Stopwatch.h"

#include "platform/threads/Clock.h"

namespace {

constexpr int32_t DayHundredths = 8640000;

int32_t HundredthsOfDay() {
  const platform::clock::TDateTime t = platform::clock::Now();
  return t.Hour * 360000 + t.Minute * 6000 + t.Second * 100 + t.Millisecond / 10;
}

}  // namespace

void TStopwatch::Start() { start_ = HundredthsOfDay(); }

int32_t TStopwatch::Seconds() const {
  const int32_t start = start_;
  int32_t now = HundredthsOfDay();
  while (now < start) now += DayHundredths;
  return (now - start) / 100;
}
