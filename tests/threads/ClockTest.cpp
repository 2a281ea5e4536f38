/*
 * Checks the calendar arithmetic against fixed day counts from 1970-01-01, and that a step of the
 * test clock moves the date and the steady time together.
 */
#include <gtest/gtest.h>

#include "platform/threads/Clock.h"

using namespace platform::clock;

TEST(Clock, CivilDaysRoundTrip) {
  struct Case { int y, m, d; int64_t days; };
  for (const Case& c : {Case{1970, 1, 1, 0}, Case{2000, 2, 29, 11016}, Case{1998, 1, 5, 10231},
                        Case{2026, 12, 31, 20818}}) {
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    int y, m, d;
    CivilFromDays(c.days, y, m, d);
    // Packing the date into one number compares three fields at once: 2000-02-29 becomes 20000229.
    EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d);
  }
}

TEST(Clock, TestClockStepsAcrossMidnightAndNewYear) {
  UseTestClock({2026, 12, 31, 23, 59, 58, 500});
  const int64_t before = SteadyMs();
  // 58.5 s plus 2.5 s is 61 s, which carries through minute, hour, day, month and year and leaves
  // second 1.
  StepTestClock(2500);
  TDateTime t = Now();
  EXPECT_EQ(t.Year, 2027);
  EXPECT_EQ(t.Month, 1);
  EXPECT_EQ(t.Day, 1);
  EXPECT_EQ(t.Hour * 10000 + t.Minute * 100 + t.Second, 1);
  EXPECT_EQ(t.Millisecond, 0);
  EXPECT_EQ(SteadyMs() - before, 2500);
  UseRealClock();
  EXPECT_FALSE(TestClockInUse());
}
