/*
 * Checks the activity lines of the send and receive sides, which go to a memo on screen and, while
 * that side's log is open, to SEND.LOG or RECEIVE.LOG. The tests open a log, write lines and close
 * it, then compare the exact contents of memo and file. Bound memos, open logs, the size limit,
 * the clock and file faults are global state, so the fixture sets up what the tests rely on and
 * undoes it afterwards. Besides the normal path they cover masking, cutting, size limits, failing
 * files and several threads writing at once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "netferry/core/Activity.h"
#include "platform/files/Files.h"
#include "platform/forms/Headless.h"
#include "platform/forms/Memo.h"
#include "platform/runtime/RunError.h"
#include "platform/threads/Clock.h"
#include "tests/core/TempFolder.h"
#include "tests/forms/Capture.h"

using platform::forms::TMemo;

namespace {

class Activity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The opened and closed lines carry the date and time, so a fixed clock is needed to compare
    // them exactly.
    platform::clock::UseTestClock(When(1998, 1, 5, 13, 9));
    BindActivityMemos(&sendMemo, &getMemo);
    SetLogSizeLimit(0);
  }
  void TearDown() override {
    // Faults go first, so that the closing below is not made to fail by one that a test has left
    // behind.
    platform::files::ClearFaults();
    // A log left open would carry over into the next test. Closing a side that is already closed
    // does nothing, so both can be closed blindly, and a run error here is swallowed so that the
    // rest of the cleanup still takes place.
    for (bool side : {true, false}) {
      try {
        CloseLog(SideOf(side));
      } catch (const platform::ERunError&) {
      }
    }
    // Comes after the closing, which may still write to the memos, and before the fixture's memos
    // are destroyed.
    BindActivityMemos(nullptr, nullptr);
    SetLogSizeLimit(0);
    platform::clock::UseRealClock();
  }

  static platform::clock::TDateTime When(int y, int mo, int d, int h, int mi) {
    platform::clock::TDateTime t;
    t.Year = y;
    t.Month = mo;
    t.Day = d;
    t.Hour = h;
    t.Minute = mi;
    return t;
  }

  // Log lines without their CR LF ends; a trailing fragment without one shows up as its own entry.
  std::vector<std::string> LogLines(const std::string& name) const {
    std::vector<std::string> lines;
    const std::string content = folder.Read(name);
    std::size_t pos = 0;
    while (pos < content.size()) {
      const std::size_t end = content.find("\r\n", pos);
      if (end == std::string::npos) {
        lines.push_back("<unterminated>" + content.substr(pos));
        break;
      }
      lines.push_back(content.substr(pos, end - pos));
      pos = end + 2;
    }
    return lines;
  }

  TTempFolder folder;
  TMemo sendMemo{"SendActivity"};
  TMemo getMemo{"GetActivity"};
};

}  // namespace

TEST_F(Activity, AMuteKeepsTheSidesLinesOutOfItsFileOnlyAndNests) {
  OpenLog(TSide::Send);
  OpenLog(TSide::Receive);
  EXPECT_TRUE(LogRecording(TSide::Send));
  {
    // The mute lasts as long as this object, so the braces around it set how far it reaches.
    TLogMute outer(TSide::Send);
    WriteActivity(TSide::Send, "-- muted");
    {
      TLogMute inner(TSide::Send);
      WriteActivity(TSide::Send, "-- muted twice");
    }
    // The inner mute has ended, but the outer one still holds: ending one must not cancel the
    // other.
    EXPECT_FALSE(LogRecording(TSide::Send));
    EXPECT_TRUE(SendLogOpen);  // the log stays open meanwhile
    EXPECT_TRUE(LogRecording(TSide::Receive));
    WriteActivity(TSide::Receive, "-- the other side records");
  }
  EXPECT_TRUE(LogRecording(TSide::Send));
  WriteActivity(TSide::Send, "-- recorded again");
  CloseLog(TSide::Send);
  CloseLog(TSide::Receive);
  EXPECT_FALSE(LogRecording(TSide::Send));
  EXPECT_EQ(LogLines("SEND.LOG"),
            (std::vector<std::string>{"-- Logfile opened  5-Jan-1998 13:09 ", "-- recorded again",
                                      "-- Logfile closed  5-Jan-1998 13:09 ", ""}));
  // Entry 0 is the opened line.
  EXPECT_EQ(LogLines("RECEIVE.LOG")[1], "-- the other side records");
  // The memo shows the muted lines as well; a mute touches only the file.
  EXPECT_EQ(sendMemo.Lines(),
            (std::vector<std::string>{"-- Logfile opened  5-Jan-1998 13:09 ", "-- muted", "-- muted twice",
                                      "-- recorded again", "-- Logfile closed  5-Jan-1998 13:09 ", ""}));
}

TEST_F(Activity, SectionIsBracketedByExactOpenedAndClosedLines) {
  WriteActivity(TSide::Send, "-- before the task");  // memo only: the log is closed
  OpenLog(TSide::Send);
  EXPECT_TRUE(SendLogOpen);
  WriteActivity(TSide::Send, "-- Scanning outbound....");
  // One minute in milliseconds, so the closed line must read 13:10 where the opened one has 13:09.
  platform::clock::StepTestClock(60 * 1000);
  CloseLog(TSide::Send);
  EXPECT_FALSE(SendLogOpen);

  // Compared as raw bytes, to fix the blank before each date line's CR LF and the empty line that
  // ends the section.
  EXPECT_EQ(folder.Read("SEND.LOG"),
            "-- Logfile opened  5-Jan-1998 13:09 \r\n"
            "-- Scanning outbound....\r\n"
            "-- Logfile closed  5-Jan-1998 13:10 \r\n"
            "\r\n");
  EXPECT_EQ(sendMemo.Lines(),
            (std::vector<std::string>{"-- before the task", "-- Logfile opened  5-Jan-1998 13:09 ",
                                      "-- Scanning outbound....", "-- Logfile closed  5-Jan-1998 13:10 ", ""}));
  EXPECT_EQ(getMemo.LineCount(), 0u);

  // A second task appends its own section; a two-digit day has no blank.
  platform::clock::SetTestClock(When(2026, 12, 31, 0, 7));
  OpenLog(TSide::Send);
  CloseLog(TSide::Send);
  EXPECT_EQ(LogLines("SEND.LOG"),
            (std::vector<std::string>{"-- Logfile opened  5-Jan-1998 13:09 ", "-- Scanning outbound....",
                                      "-- Logfile closed  5-Jan-1998 13:10 ", "",
                                      "-- Logfile opened 31-Dec-2026 00:07 ",
                                      "-- Logfile closed 31-Dec-2026 00:07 ", ""}));
}

TEST_F(Activity, OpenTwiceAndCloseWhenClosedWriteNothing) {
  // Closing a log that was never opened must not even create the file.
  CloseLog(TSide::Receive);
  EXPECT_EQ(getMemo.LineCount(), 0u);
  EXPECT_FALSE(platform::files::FileExists(folder / "RECEIVE.LOG"));

  OpenLog(TSide::Receive);
  // The second opening is ignored, so the section below has one opened line and not two.
  OpenLog(TSide::Receive);
  EXPECT_TRUE(ReceiveLogOpen);
  EXPECT_FALSE(SendLogOpen);
  CloseLog(TSide::Receive);
  CloseLog(TSide::Receive);
  EXPECT_EQ(LogLines("RECEIVE.LOG"),
            (std::vector<std::string>{"-- Logfile opened  5-Jan-1998 13:09 ",
                                      "-- Logfile closed  5-Jan-1998 13:09 ", ""}));
  // The opened line, the closed line and the empty line after it.
  EXPECT_EQ(getMemo.LineCount(), 3u);
  EXPECT_FALSE(platform::files::FileExists(folder / "SEND.LOG"));
}

TEST_F(Activity, PasswordIsMaskedOnTheReceiveSideOnly) {
  struct Case {
    bool sendSide;
    std::string line;
    std::string shown;
  };
  // The mask applies to a line that starts with exactly "-> PASS", in that case and from the first
  // column. What follows is replaced whole, so "-> PASSWORD123" also ends as "-> PASS [PASSWORD]"
  // and the length of a password does not show.
  const Case cases[] = {
      {false, "-> PASS secret", "-> PASS [PASSWORD]"},
      {false, "-> PASSWORD123", "-> PASS [PASSWORD]"},
      {false, "-> PASS", "-> PASS [PASSWORD]"},
      {false, "-> pass secret", "-> pass secret"},
      {false, "-> PAS secret", "-> PAS secret"},
      {false, " -> PASS secret", " -> PASS secret"},
      {false, "-> USER joe", "-> USER joe"},
      {true, "-> PASS secret", "-> PASS secret"},
      {false, "-> PASS " + std::string(200, 's'), "-> PASS [PASSWORD]"},
  };
  OpenLog(TSide::Receive);
  OpenLog(TSide::Send);
  for (const Case& c : cases) WriteActivity(SideOf(c.sendSide), c.line);

  std::vector<std::string> shownReceive, shownSend;
  // Sorts the expected lines by side in the order they were written, since each side has its own
  // memo.
  for (const Case& c : cases) (c.sendSide ? shownSend : shownReceive).push_back(c.shown);
  std::vector<std::string> receive = getMemo.Lines();
  std::vector<std::string> send = sendMemo.Lines();
  ASSERT_FALSE(receive.empty());
  ASSERT_FALSE(send.empty());
  receive.erase(receive.begin());  // the opened lines
  send.erase(send.begin());
  EXPECT_EQ(receive, shownReceive);
  EXPECT_EQ(send, shownSend);

  // The file has to be masked like the memo, as a password must not reach the disk either.
  std::vector<std::string> logged = LogLines("RECEIVE.LOG");
  ASSERT_FALSE(logged.empty());
  logged.erase(logged.begin());
  EXPECT_EQ(logged, shownReceive);
}

TEST_F(Activity, LongLinesAreCutTo132) {
  OpenLog(TSide::Send);
  std::string line(200, 'x');
  // A running alphabet instead of one letter, so that a cut at the wrong end would show: the last
  // character kept, at index 131, is 'b' (131 % 26 = 1).
  for (int i = 0; i < 200; ++i) line[i] = static_cast<char>('a' + i % 26);
  WriteActivity(TSide::Send, line);
  WriteActivity(TSide::Send, std::string(132, 'y'));
  EXPECT_EQ(sendMemo.Line(1), line.substr(0, 132));
  // A line of exactly 132 characters passes uncut.
  EXPECT_EQ(sendMemo.Line(2), std::string(132, 'y'));
  const std::vector<std::string> logged = LogLines("SEND.LOG");
  // The log is still open, so there is an opened line and the two written ones but no closing
  // lines yet.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1], line.substr(0, 132));
}

TEST_F(Activity, OneTaskAddsAtMostOneMegabyteToItsLogButEveryLineToTheMemo) {
  OpenLog(TSide::Send);
  const std::string line(100, 'f');
  // Each line takes 102 bytes with its CR LF, about 2,040,000 bytes in all, so the limit of
  // 1,048,576 is reached roughly halfway.
  constexpr int Count = 20000;  // 2 MB of lines
  for (int i = 0; i < Count; ++i) WriteActivity(TSide::Send, line);
  CloseLog(TSide::Send);
  const std::vector<std::string> logged = LogLines("SEND.LOG");
  // The 200 bytes on top leave room for what is still written once the log is full: the notice (56
  // bytes), the closed line (38) and the empty line (2).
  EXPECT_LE(folder.Read("SEND.LOG").size(), 1024u * 1024u + 200u);
  ASSERT_GE(logged.size(), 4u);
  EXPECT_EQ(logged[logged.size() - 3], "-- Log full, further lines of this task are not logged");
  EXPECT_EQ(logged[logged.size() - 2], "-- Logfile closed  5-Jan-1998 13:09 ");
  // Apart from the opened line, the notice, the closed line and the empty line, each entry must be
  // a whole test line; none may be cut at the limit.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), line), static_cast<long>(logged.size() - 4));
  EXPECT_EQ(sendMemo.Lines().back(), "");
  // The next task starts its own allowance.
  OpenLog(TSide::Send);
  WriteActivity(TSide::Send, "-- next task");
  CloseLog(TSide::Send);
  // The first section fills entries 0 to size - 1, the new opened line is at size, and the new
  // task's line follows it.
  EXPECT_EQ(LogLines("SEND.LOG")[logged.size() + 1], "-- next task");
}

TEST_F(Activity, ControlCharactersAreShownAsQuestionMarksEverywhere) {
  using namespace std::string_literals;
  // Each control character becomes one '?', so a received CR or LF cannot start a forged line, nor
  // an escape sequence reach the terminal. Tab and the bytes from 0x80 up are kept. The s suffix
  // keeps the text behind the NUL, which a plain literal would lose.
  struct TCase {
    std::string Line, Shown;
  } cases[] = {
      {"<- 220 hi\r-- Message sent!", "<- 220 hi?-- Message sent!"},
      {"<- \x1b[2J\x1b]0;owned\x07 title", "<- ?[2J?]0;owned? title"},
      {"--   file\0name.pkt"s, "--   file?name.pkt"},
      {"tab\tkept, lf\nand del\x7f, high \xe9\x80 kept", "tab\tkept, lf?and del?, high \xe9\x80 kept"},
  };
  TPipe out;
  platform::forms::THeadlessRenderer headless(out.WriteFd(), -1);
  // Set before the log is opened, so that the memo's lines also go to the pipe, each as the memo's
  // name, a blank and the text.
  platform::forms::SetRenderer(&headless);
  OpenLog(TSide::Send);
  std::string expectedOut;
  for (const TCase& c : cases) {
    WriteActivity(TSide::Send, c.Line);
    EXPECT_EQ(sendMemo.Lines().back(), c.Shown);
    expectedOut += "SendActivity " + c.Shown + "\n";
  }
  CloseLog(TSide::Send);
  // The renderer is a local object, while the memos live on into TearDown, so it has to be taken
  // out before this test returns.
  platform::forms::SetRenderer(nullptr);
  ASSERT_TRUE(headless.Flush(20000));
  const std::vector<std::string> logged = LogLines("SEND.LOG");
  // The three extra entries are the opened line, the closed line and the empty line.
  ASSERT_EQ(logged.size(), std::size(cases) + 3);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(logged[i + 1], cases[i].Shown);
  EXPECT_NE(out.ReadAll().find(expectedOut), std::string::npos);
}

TEST_F(Activity, OversizedLogIsStartedAfresh) {
  struct Case {
    uint16_t limit;
    std::size_t existing;
    bool kept;
  };
  // The size has to be above the limit for the old content to go: 50001 bytes are dropped, exactly
  // 50000 are kept. The check is made on opening, so the new section itself may take the file past
  // the limit.
  const Case cases[] = {
      {50000, 50001, false},
      {50000, 50000, true},
      {50000, 0, true},
      {0, 100000, true},  // no limit
  };
  for (const Case& c : cases) {
    const std::string old(c.existing, 'o');
    folder.Write("SEND.LOG", old);
    SetLogSizeLimit(c.limit);
    OpenLog(TSide::Send);
    CloseLog(TSide::Send);
    const std::string content = folder.Read("SEND.LOG");
    const std::string section =
        "-- Logfile opened  5-Jan-1998 13:09 \r\n-- Logfile closed  5-Jan-1998 13:09 \r\n\r\n";
    EXPECT_EQ(content, (c.kept ? old : std::string()) + section) << c.limit << " / " << c.existing;
  }
}

TEST_F(Activity, UnopenableLogLeavesTheSideClosedWithoutAMessage) {
  // A folder in the log's place makes the opening fail.
  ASSERT_TRUE(platform::files::CreateDirectory(folder / "SEND.LOG"));
  OpenLog(TSide::Send);
  EXPECT_FALSE(SendLogOpen);
  WriteActivity(TSide::Send, "-- memo only");
  // The opened line is absent from the memo too: a log that did not open announces nothing.
  EXPECT_EQ(sendMemo.Lines(), std::vector<std::string>{"-- memo only"});

  // The same through the fault seam on the receive side.
  platform::files::SetFault(folder / "RECEIVE.LOG", platform::files::TFault::OpenFails);
  OpenLog(TSide::Receive);
  EXPECT_FALSE(ReceiveLogOpen);
  EXPECT_EQ(getMemo.LineCount(), 0u);
}

TEST_F(Activity, LinesReachTheLogWithoutBoundMemos) {
  // Undoes the fixture's binding; writing must cope with having no memo and still serve the file.
  BindActivityMemos(nullptr, nullptr);
  OpenLog(TSide::Send);
  WriteActivity(TSide::Send, "-- unseen on screen");
  CloseLog(TSide::Send);
  EXPECT_EQ(LogLines("SEND.LOG").at(1), "-- unseen on screen");
  EXPECT_EQ(sendMemo.LineCount(), 0u);
}

TEST_F(Activity, EveryLineIsOnDiskWhenWritten) {
  OpenLog(TSide::Send);
  WriteActivity(TSide::Send, "-- first");
  // Read while the log is still open: nothing waits in a buffer.
  EXPECT_EQ(folder.Read("SEND.LOG"), "-- Logfile opened  5-Jan-1998 13:09 \r\n-- first\r\n");
}

TEST_F(Activity, FailedWriteOrCloseIsARunError) {
  // Under the fatal policy a run error would end the whole test program instead of arriving as the
  // exception caught below.
  ASSERT_FALSE(platform::FatalPolicyEnabled());
  // A log on a full disk: the opened line itself cannot be written.
  ASSERT_EQ(symlink("/dev/full", (folder / "SEND.LOG").c_str()), 0);
  try {
    OpenLog(TSide::Send);
    ADD_FAILURE() << "a write to /dev/full went through";
  } catch (const platform::ERunError& e) {
    EXPECT_EQ(e.Code, 101);
  }
  // The failed write has closed the side, so the next line does not run into the same error again.
  EXPECT_FALSE(SendLogOpen);  // later lines reach the memo only
  WriteActivity(TSide::Send, "-- still shown");
  EXPECT_EQ(sendMemo.Lines().back(), "-- still shown");

  // A write that fails part-way through a task.
  OpenLog(TSide::Receive);
  ASSERT_TRUE(ReceiveLogOpen);
  platform::files::SetFault(folder / "RECEIVE.LOG", platform::files::TFault::WriteFails);
  try {
    WriteActivity(TSide::Receive, "-- lost");
    ADD_FAILURE() << "a failed write went unnoticed";
  } catch (const platform::ERunError& e) {
    EXPECT_EQ(e.Code, 101);
  }
  EXPECT_FALSE(ReceiveLogOpen);
  // The line that failed to reach the file is still shown in the memo.
  EXPECT_EQ(getMemo.Lines().back(), "-- lost");

  // A failed close.
  platform::files::ClearFaults();
  // Works only because the faults were cleared first; a leftover write fault would already stop
  // the opened line.
  OpenLog(TSide::Receive);
  ASSERT_TRUE(ReceiveLogOpen);
  platform::files::SetFault(folder / "RECEIVE.LOG", platform::files::TFault::CloseFails);
  EXPECT_THROW(CloseLog(TSide::Receive), platform::ERunError);
  // The side counts as closed even though closing it failed, so it can be opened again later.
  EXPECT_FALSE(ReceiveLogOpen);
}

TEST_F(Activity, FailedWriteEndsTheProgramUnderTheFatalPolicy) {
  // Runs the death test in a freshly started copy of the program instead of a bare fork, which is
  // more dependable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(symlink("/dev/full", (folder / "SEND.LOG").c_str()), 0);
  // The policy is switched on only in the child process, so later tests keep getting exceptions.
  // The _exit(0) is reached only if the write goes through, and its code 0 then fails the test.
  // The pattern covers all of the child's error output.
  EXPECT_EXIT(
      {
        platform::EnableFatalPolicy();
        OpenLog(TSide::Send);
        _exit(0);
      },
      ::testing::ExitedWithCode(101), "^Runtime error 101 at [0-9A-F]{8}\n$");
}

TEST_F(Activity, ConcurrentWritersProduceWholeLinesInOrder) {
  // Even threads write to the send side and odd ones to the receive side, so three compete for
  // each log. The filler differs in letter and length by thread, which makes mixed lines visible;
  // the longest, "T5 299 " and 105 letters, stays below the cut at 132.
  constexpr int Threads = 6, Lines = 300;
  OpenLog(TSide::Send);
  OpenLog(TSide::Receive);
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t)
    writers.emplace_back([t] {
      const bool send = t % 2 == 0;
      for (int i = 0; i < Lines; ++i)
        WriteActivity(SideOf(send),
                      "T" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(40 + t * 13, 'a' + t));
    });
  // All writers have to be done before the logs are closed, or their last lines would reach the
  // memo only.
  for (std::thread& w : writers) w.join();
  CloseLog(TSide::Send);
  CloseLog(TSide::Receive);

  // Checks one output for whole lines on the right side. The threads may interleave freely, but
  // each thread's own numbers must run 0, 1, 2 and so on without a gap, which next keeps track of.
  auto check = [&](const std::vector<std::string>& lines, bool send, const char* what) {
    std::vector<int> next(Threads, 0);
    for (const std::string& line : lines) {
      // Skips the opened and closed lines, which start with "--", and the empty one.
      if (line.rfind("T", 0) != 0) continue;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "T%d %d", &t, &i), 2) << what << ": " << line;
      ASSERT_TRUE(t >= 0 && t < Threads && (t % 2 == 0) == send) << what << ": " << line;
      EXPECT_EQ(i, next[t]) << what << ": " << line;
      next[t] = i + 1;
      EXPECT_EQ(line, "T" + std::to_string(t) + " " + std::to_string(i) + " " +
                          std::string(40 + t * 13, 'a' + t))
          << what;
    }
    for (int t = 0; t < Threads; ++t)
      if ((t % 2 == 0) == send) {
        // Catches lines lost at the end of a thread, which the order check above cannot notice.
        EXPECT_EQ(next[t], Lines) << what << " thread " << t;
      }
  };
  check(sendMemo.Lines(), true, "send memo");
  check(getMemo.Lines(), false, "get memo");
  check(LogLines("SEND.LOG"), true, "SEND.LOG");
  check(LogLines("RECEIVE.LOG"), false, "RECEIVE.LOG");
  // Three threads with 300 lines each, and the opened, closed and empty lines: 903. It also
  // catches a torn line that does not start with T and was therefore skipped.
  EXPECT_EQ(LogLines("SEND.LOG").size(), static_cast<std::size_t>(Threads / 2 * Lines + 3));
}
