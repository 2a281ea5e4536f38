/*
 * Checks the small time and text helpers against tables of literal inputs and expected results.
 * The stopwatch and clock-text tests run on a test clock that is global to the process: a test
 * sets it and steps it by hand, and the fixture puts the real clock back afterwards. The number
 * and text tests are plain calls that need no clock. Several of them also pin down the 132
 * characters after which the line helpers stop looking.
 */
#include <gtest/gtest.h>

#include <string>

#include "netferry/core/Helpers.h"
#include "netferry/core/Stopwatch.h"
#include "platform/threads/Clock.h"

using platform::clock::TDateTime;

namespace {

// One fixture under two suite names: googletest takes the suite name from the word given to
// TEST_F, so the aliases Stopwatch and TimeAndDate report separately.
class TestClock : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so the test clock does not carry over into the next test.
  void TearDown() override { platform::clock::UseRealClock(); }
};

TDateTime At(int hour, int minute, int second, int ms, int year = 1998, int month = 1, int day = 5) {
  TDateTime t;
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  t.Millisecond = ms;
  return t;
}

}  // namespace

using Stopwatch = TestClock;

TEST_F(Stopwatch, MeasuresWholeSecondsAcrossMidnight) {
  struct Case {
    TDateTime start;
    int64_t stepMs;
    int32_t seconds;
  };
  // The result behaves as if both ends were cut to hundredths first: 5 ms plus 995 ms goes from 0
  // to 100 and counts as 1 second. Over midnight, 23:59:58 to 00:00:03 is 3 - 86398 = -86395, and
  // a day of 86400 added gives 5. Whole days are lost, so 25 hours read as 3600.
  const Case cases[] = {
      {At(23, 59, 58, 0), 5000, 5},            // crosses midnight
      {At(12, 0, 0, 0), 990, 0},               // 0.99 s is no whole second
      {At(12, 0, 0, 0), 1000, 1},
      {At(12, 0, 0, 5), 995, 1},               // hundredths, not milliseconds: 0 -> 100
      {At(10, 0, 0, 0), 25 * 3600 * 1000, 3600},  // a day or more wraps
      {At(0, 0, 0, 0), 86399990, 86399},
  };
  for (const Case& c : cases) {
    // The clock has to be set before the stopwatch exists, because construction already takes the
    // start time; Start is not called here.
    platform::clock::UseTestClock(c.start);
    TStopwatch stopwatch;
    platform::clock::StepTestClock(c.stepMs);
    EXPECT_EQ(stopwatch.Seconds(), c.seconds) << c.start.Hour << ":" << c.start.Minute << " +" << c.stepMs;
  }
}

TEST_F(Stopwatch, StopwatchesAreIndependentAndReadingKeepsTheStart) {
  platform::clock::UseTestClock(At(8, 0, 0, 0));
  TStopwatch first, second, third;
  platform::clock::StepTestClock(10000);
  second.Start();
  platform::clock::StepTestClock(5000);
  EXPECT_EQ(first.Seconds(), 15);
  EXPECT_EQ(second.Seconds(), 5);
  EXPECT_EQ(third.Seconds(), 15);
  platform::clock::StepTestClock(1000);
  EXPECT_EQ(second.Seconds(), 6);
}

using TimeAndDate = TestClock;

TEST_F(TimeAndDate, TextsOfTheClock) {
  struct Case {
    TDateTime when;
    const char* time;
    const char* date;
  };
  // Seconds are dropped, not rounded: 13:09:59.999 stays 13:09. A day below 10 gets a blank in
  // front, which keeps the dates at 11 characters.
  const Case cases[] = {
      {At(13, 9, 59, 999, 1998, 1, 5), "13:09 ", " 5-Jan-1998"},
      {At(0, 7, 0, 0, 2026, 12, 31), "00:07 ", "31-Dec-2026"},
      {At(23, 59, 0, 0, 2000, 2, 29), "23:59 ", "29-Feb-2000"},
      {At(9, 0, 0, 0, 2024, 10, 10), "09:00 ", "10-Oct-2024"},
  };
  for (const Case& c : cases) {
    platform::clock::UseTestClock(c.when);
    EXPECT_EQ(TimeText(), c.time);
    EXPECT_EQ(DateText(), c.date);
  }
}

TEST(NumberTexts, FixedWidths) {
  struct Case {
    int32_t value;
    int width;
    const char* zero;
    const char* pad;
  };
  // A number too long for its width keeps its last digits behind a question mark: 12345 at width 3
  // gives ?45. Zeros go in front of the minus sign, so -5 at width 4 is 00-5. Width 0 still yields
  // one character.
  const Case cases[] = {
      {7, 2, "07", " 7"},
      {123, 2, "?3", "?3"},
      {5, 2, "05", " 5"},
      {12345, 3, "?45", "?45"},
      {0, 4, "0000", "   0"},
      {42, 2, "42", "42"},
      {-5, 4, "00-5", "  -5"},
      {-2147483647 - 1, 11, "-2147483648", "-2147483648"},
      {2147483647, 8, "?7483647", "?7483647"},
      {99, 1, "?", "?"},
      {99, 0, "?", "?"},
      {3, 0, "?", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZeroPadText(c.value, c.width), c.zero) << c.value << " width " << c.width;
    EXPECT_EQ(ZeroPadShort(c.value, c.width), c.zero) << c.value << " width " << c.width;
    EXPECT_EQ(PadText(c.value, c.width), c.pad) << c.value << " width " << c.width;
  }
  // The results are bounded: 11 characters for ZeroPadText, 20 for PadText.
  EXPECT_EQ(ZeroPadText(1, 15), "00000000000");
  EXPECT_EQ(PadText(1, 30), std::string(20, ' '));
  EXPECT_EQ(PadText(1, 20), std::string(19, ' ') + "1");
}

TEST(TextHelpers, StripTrailingBackslash) {
  struct Case {
    const char* in;
    const char* out;
  };
  // One trailing separator goes, slash or backslash, unless the text is a bare drive root such as
  // C:/. Length alone does not make a root: AB with a backslash loses it.
  const Case cases[] = {
      {"C:\\", "C:\\"},           {"C:\\BT\\OUT\\", "C:\\BT\\OUT"}, {"C:\\BT\\\\", "C:\\BT\\"},
      {"\\", ""},                 {"", ""},                         {"C:\\BT", "C:\\BT"},
      {"/opt/nf/", "/opt/nf"},    {"C:/", "C:/"},                   {"AB\\", "AB"},
      {"C:\\\\", "C:\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripTrailingBackslash(c.in), c.out) << c.in;
  // Only the first 132 characters are looked at.
  EXPECT_EQ(StripTrailingBackslash(std::string(140, 'A') + "\\"), std::string(132, 'A'));
  // 133 characters are first cut to 132, which drops one backslash; the other is then last and is
  // stripped, leaving 131.
  EXPECT_EQ(StripTrailingBackslash(std::string(131, 'A') + "\\\\"), std::string(131, 'A'));
}

TEST(TextHelpers, ParseNumber) {
  struct Case {
    std::string in;
    int32_t out;
  };
  // Out of range gives 0, not the nearest limit, and it is the value that counts, not the length:
  // twenty digits can still be 42. A minus inside the run spoils the number, so 5-3 is 0 and not
  // 5.
  const Case cases[] = {
      {"90", 90},
      {"15 minutes", 15},
      {"-20x", -20},
      {" 12", 0},
      {"abc", 0},
      {"", 0},
      {"12345678901", 0},
      {"2147483647", 2147483647},
      {"2147483648", 0},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", 0},
      {"-", 0},
      {"--5", 0},
      {"5-3", 0},
      {"007", 7},
      {"00000000000000000042", 42},
      {"-0", 0},
      {"+5", 0},
      {"12\t3", 12},
      {std::string("9\0" "9", 3), 9},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.in), c.out) << "'" << c.in << "'";
  // A number that begins past character 132 is not seen.
  EXPECT_EQ(ParseNumber(std::string(131, '0') + "12"), 1);
}

TEST(TextHelpers, ExtractWord) {
  struct Case {
    std::string text;
    int n;
    std::string word;
  };
  const std::string line = "  REDIRECT  2:230/150 Joe";
  const Case cases[] = {
      {line, 1, "REDIRECT"},
      {line, 2, "2:230/150"},
      {line, 3, "Joe"},
      {line, 4, ""},
      {line, 0, ""},
      {"", 1, ""},
      {"   ", 1, ""},
      {"\tHOST mail", 1, "HOST"},           // tabs before a word are skipped
      {"HOST\tmail x", 1, "HOST\tmail"},     // but do not end one
      {"HOST\t mail", 1, "HOST\t"},
      {"a b c", 3, "c"},
      {"a b c", -1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractWord(c.text, c.n), c.word) << "'" << c.text << "' " << c.n;

  EXPECT_EQ(ExtractWord("KEY " + std::string(100, 'x'), 2), std::string(80, 'x'));
  // A word that starts after character 132 does not exist; one cut there ends there.
  EXPECT_EQ(ExtractWord(std::string(132, 'k') + " late", 2), "");
  // The key and the blanks take 129 characters, which leaves places 130 to 132 for abc.
  EXPECT_EQ(ExtractWord("KEY " + std::string(125, ' ') + "abcdefgh", 2), "abc");
}

TEST(TextHelpers, SkipWordsAndTrimLeadingBlanks) {
  EXPECT_EQ(SkipWords("REDIRECT 2:230/150", 1), " 2:230/150");
  EXPECT_EQ(TrimLeadingBlanks(SkipWords("REDIRECT 2:230/150", 1)), "2:230/150");
  EXPECT_EQ(SkipWords("  FROM  Joe  Bloggs ", 1), "    Joe  Bloggs ");
  // Only word n is taken out, and the blanks on both sides of it stay: without b, a and c are two
  // blanks apart.
  EXPECT_EQ(SkipWords("a b c", 2), "a  c");
  EXPECT_EQ(SkipWords("a b", 3), "a b");
  EXPECT_EQ(SkipWords("HOST", 1), "");
  EXPECT_EQ(SkipWords(std::string(140, 'x'), 1), "");
  EXPECT_EQ(SkipWords("a " + std::string(140, 'x'), 1), " " + std::string(130, 'x'));

  EXPECT_EQ(TrimLeadingBlanks("   x  "), "x  ");
  EXPECT_EQ(TrimLeadingBlanks("\t x"), "\t x");
  EXPECT_EQ(TrimLeadingBlanks("    "), "");
  EXPECT_EQ(TrimLeadingBlanks(" " + std::string(140, 'y')), std::string(131, 'y'));
}

TEST(TextHelpers, CutAndUpperCaseTouchOnlyWhatTheyShould) {
  EXPECT_EQ(Cut("abcdef", 3), "abc");
  EXPECT_EQ(Cut("ab", 3), "ab");
  EXPECT_EQ(UpperCase("c:\\bt\\out-\xe9z"), "C:\\BT\\OUT-\xe9Z");
}
