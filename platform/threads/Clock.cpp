/*
 * Answers time queries from the system clocks or, while the test clock is on, from one shared
 * millisecond count. A single mutex guards that count, the mode flag, the epoch and the hook.
 * Changes to the test clock are made under the lock and announced through the hook once it is
 * released. Dates become that count and back by way of day numbers relative to 1970-01-01.
 */
#include "platform/threads/Clock.h"

#include <ctime>
#include <mutex>

namespace platform::clock {

namespace {

std::mutex clockMutex;
bool testClock = false;
int64_t testMs = 0;  // local civil time, milliseconds since 1970-01-01 00:00
TClockMovedHook movedHook = nullptr;
uint64_t epoch = 0;

int64_t ToMs(const TDateTime& t) {
  return ((DaysFromCivil(t.Year, t.Month, t.Day) * 24 + t.Hour) * 60 + t.Minute) * 60000LL +
         t.Second * 1000LL + t.Millisecond;
}

TDateTime FromMs(int64_t ms) {
  TDateTime t;
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  // Division truncates toward zero, so a time before 1970 can leave a negative rest. Borrowing a
  // day mends it: -1 ms becomes day -1 with rest 86399999, which is 23:59:59.999.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  CivilFromDays(days, t.Year, t.Month, t.Day);
  t.Hour = static_cast<int>(rest / 3600000);
  t.Minute = static_cast<int>(rest / 60000 % 60);
  t.Second = static_cast<int>(rest / 1000 % 60);
  t.Millisecond = static_cast<int>(rest % 1000);
  return t;
}

// Takes the lock itself, so callers must have released it. The hook runs on a copy outside the
// lock, because a hook that reads the clock would otherwise deadlock.
void NotifyMoved() {
  TClockMovedHook hook;
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    hook = movedHook;
  }
  if (hook) hook();
}

}  // namespace

// Years are counted from March, which puts the leap day last. 1970-01-01 gives y 1969, era 4, yoe
// 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int year, int month, int day) {
  const int64_t y = year - (month <= 2);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing. On an era's last day, 146096, this is (146096 - 100 +
  // 4 - 1) / 365 = 399; without the final term it would reach 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

TDateTime Now() {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    if (testClock) return FromMs(testMs);
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  TDateTime t;
  t.Year = local.tm_year + 1900;
  t.Month = local.tm_mon + 1;
  t.Day = local.tm_mday;
  t.Hour = local.tm_hour;
  t.Minute = local.tm_min;
  t.Second = local.tm_sec;
  t.Millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return t;
}

int64_t SteadyMs() {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    if (testClock) return testMs;
  }
  timespec now{};
  // Monotonic, so setting the system's date does not shift running deadlines.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int64_t UnixSeconds() {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    if (testClock) return testMs / 1000;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

void UseTestClock(const TDateTime& start) {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    // Moving a test clock already in use is no switch, so the epoch stays.
    if (!testClock) ++epoch;
    testClock = true;
    testMs = ToMs(start);
  }
  NotifyMoved();
}

void SetTestClock(const TDateTime& when) { UseTestClock(when); }

void StepTestClock(int64_t milliseconds) {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    testMs += milliseconds;
  }
  NotifyMoved();
}

void UseRealClock() {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    if (testClock) ++epoch;
    testClock = false;
  }
  NotifyMoved();
}

bool TestClockInUse() {
  std::lock_guard<std::mutex> lock(clockMutex);
  return testClock;
}

uint64_t ClockEpoch() {
  std::lock_guard<std::mutex> lock(clockMutex);
  return epoch;
}

void SetClockMovedHook(TClockMovedHook hook) {
  std::lock_guard<std::mutex> lock(clockMutex);
  movedHook = hook;
}

}  // namespace platform::clock
