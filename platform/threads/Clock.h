// The clock seam: the time of day and the date, and the time line that
// every deadline is measured on. A test clock replaces the system clock and
// only moves when the test moves it.
#pragma once
#include <cstdint>

namespace platform::clock {

struct TDateTime {
  int Year = 1980, Month = 1, Day = 1;  // Month 1..12, Day 1..31
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// The local date and time of day.
TDateTime Now();

// Milliseconds on a steady time line, for deadlines and elapsed times.
// With the test clock it is the test clock's own time.
int64_t SteadyMs();

// Seconds since 1970-01-01 UTC, for times that outlive the process (when a
// stored token expires). With the test clock, its time read as UTC.
int64_t UnixSeconds();

// Test clock. While it is in use Now() and SteadyMs() read it, and the
// threads that sleep or wait on it wake when a step passes their deadline.
void UseTestClock(const TDateTime& start);
void SetTestClock(const TDateTime& when);
void StepTestClock(int64_t milliseconds);
void UseRealClock();
bool TestClockInUse();

// Called after every change of the test clock, so waits can re-check their
// deadlines. One listener; the thread layer installs it.
using TClockMovedHook = void (*)();
void SetClockMovedHook(TClockMovedHook hook);

// Counts every switch between the real and the test clock: a deadline taken
// on one time line is re-measured on the other.
uint64_t ClockEpoch();

// The threads that wait on the test clock for a deadline still ahead of it.
// A test steps the clock only once the worker is asleep, so each step wakes
// exactly the sleeps it was meant for.
int TestClockSleepers();
// Blocks (without spinning) until at least count threads sleep on the test
// clock; false when that did not happen within realTimeoutMs of real time.
bool WaitForTestClockSleepers(int count, int realTimeoutMs = 10000);

// Days since 1970-01-01 of a civil date, and back; exact for the Gregorian
// calendar.
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);

}  // namespace platform::clock
