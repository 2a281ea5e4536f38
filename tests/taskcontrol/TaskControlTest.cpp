/*
 * Presses the window's buttons or calls StartTask, then checks the running flags, activity panes,
 * log files and counters that the tasks leave behind. A typical test writes an INI file, starts a
 * task and pumps messages until its session has been created, then releases or stops the body and
 * pumps again until the running flag falls. The flags and settings are globals, and the release
 * events and counters belong to the fixture, so tests that loop over cases must reset them between
 * rounds. The polling tests replace real time with a stepped clock, and the death tests let a
 * child process end.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/tasks/CommandLine.h"
#include "platform/files/Files.h"
#include "platform/runtime/RunError.h"
#include "platform/threads/Clock.h"
#include "tests/fixtures/Dialup.h"
#include "tests/taskcontrol/TaskTest.h"

using Lines_t = std::vector<std::string>;

namespace {

// The whole line must match, so lines that carry a time stamp are checked with StartsWith or From
// instead.
bool Contains(const Lines_t& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines from the first one that begins with head.
Lines_t From(const Lines_t& lines, const std::string& head) {
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. With no match the iterator is end() and the result is an empty list, so a size check has
  // to come before any indexing.
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  return Lines_t(it, lines.end());
}

// False when text is shorter than head, true for an empty head.
bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// A dial-up library that has only RasHangUpA, recording what it hangs up.
std::atomic<int> hangUps{0};
// Keeps only the latest handle and is not cleared between cases, so it means something only after
// hangUps has been seen to rise.
std::atomic<THRasConn> hungUp{0};
// Returns 0, the RAS code for success, so the caller takes the connection as hung up.
uint32_t HangUpOnly(THRasConn connection) {
  ++hangUps;
  hungUp = connection;
  return 0;
}

// The module handle 1 is merely non-null, to count as a loaded library; Function ignores it and
// nothing here dereferences it. Every name other than RasHangUpA resolves to null.
TDialupLoader HangUpOnlyLibrary() {
  TDialupLoader loader;
  loader.Load = [](std::string_view) { return reinterpret_cast<TModuleHandle>(1); };
  loader.Function = [](TModuleHandle, std::string_view name) -> void* {
    return name == "RasHangUpA" ? reinterpret_cast<void*>(&HangUpOnly) : nullptr;
  };
  return loader;
}

}  // namespace

using TaskControlTest = TaskTest;

// Follows one send from click to closed log. SendRunning and SendLogOpen are already set when
// Click returns, while SendSession turns up later and has to be waited for.
TEST_F(TaskControlTest, AStartedSendRunsItsBodyAndItsEndIsHandledOnTheWindowThread) {
  WriteIni(true, false);
  // Put there before the click so that its absence later proves that starting a send clears the
  // pane.
  desk->SendActivity.Append("-- left over");
  desk->SendButton.Click();
  ASSERT_TRUE(SendRunning);
  EXPECT_TRUE(SendLogOpen);
  ASSERT_TRUE(PumpUntil([&] { return SendSession.load() != nullptr; }));
  EXPECT_FALSE(Contains(SendLines(), "-- left over"));

  Release(true);
  // The task's end is handled by this thread while it pumps, so the counts, the session pointer
  // and the log state are read only after SendRunning has fallen.
  ASSERT_TRUE(PumpUntil([] { return !SendRunning; }));
  EXPECT_EQ(Created(true), 1);
  EXPECT_EQ(Freed(true), 1);
  EXPECT_EQ(SendSession.load(), nullptr);
  EXPECT_FALSE(SendLogOpen);
  const Lines_t tail = From(SendLines(), "-- Logfile opened ");
  // Opened, done, closed and an empty line. It is an ASSERT because the checks below index up to
  // tail[3].
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail[1], "-- Done");
  EXPECT_TRUE(StartsWith(tail[2], "-- Logfile closed "));
  EXPECT_EQ(tail[3], "");
  // The file holds the same four lines, each ended by CR LF, so the empty one leaves a second CR
  // LF at the end. Comparing the whole content also shows that nothing else was written.
  EXPECT_EQ(Read("SEND.LOG"), tail[0] + "\r\n-- Done\r\n" + tail[2] + "\r\n\r\n");
  EXPECT_TRUE(renderer.Boxes().empty());
}

// A refused start must leave no trace: no flag changed, no session, no log file, no end reported
// and no dial-up library loaded.
TEST_F(TaskControlTest, StartTaskRefusesWithoutAWord) {
  struct Case {
    const char* Name;
    std::function<void()> State;
    TTask Task;
  };
  // State runs after the reset and sets up just the reason for refusal. The dial cases that test
  // closing or dialling also set AutoDial to 1, since with 0 the dial would be refused for that
  // reason already. The last two rows try task values beyond either end of the range.
  const Case cases[] = {
      {"send while a send runs", [] { SendRunning = true; }, tkSend},
      {"get while a get runs", [] { GetRunning = true; }, tkGet},
      {"send while closing", [] { ShuttingDown = true; }, tkSend},
      {"get while closing", [] { ShuttingDown = true; }, tkGet},
      {"About while closing", [] { ShuttingDown = true; }, tkAbout},
      {"dial while closing", [] { ShuttingDown = true; Configuration.AutoDial = 1; }, tkDial},
      {"polling while closing", [] { ShuttingDown = true; }, tkPolling},
      {"dial with AUTODIAL 0", [] {}, tkDial},
      {"dial while dialling", [] { Dialing = true; Configuration.AutoDial = 1; }, tkDial},
      {"no such task", [] {}, static_cast<TTask>(5)},
      {"no such task", [] {}, static_cast<TTask>(-1)},
  };
  std::atomic<int> loads{0};
  // A dial that got under way would ask for the library, so loads staying at 0 shows that none
  // began.
  SetDialupLoader(fixtures::UnloadableDialup(loads));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetTaskState();
    Configuration.AutoDial = 0;
    c.State();
    // Taken after State has run, because some cases start with a flag already true. A refusal must
    // leave it as it was, which is not the same as false.
    const bool sendBefore = SendRunning, getBefore = GetRunning, dialBefore = Dialing;
    StartTask(c.Task);
    // A task started by mistake would go on in its own thread. Waiting for the threads and then
    // pumping gives its effects and its end message time to arrive before the checks.
    ASSERT_EQ(desk->WinThread1->WaitForThreads(5000), platform::WAIT_OBJECT_0);
    platform::ProcessMessages();
    EXPECT_EQ(SendRunning, sendBefore);
    EXPECT_EQ(GetRunning, getBefore);
    EXPECT_EQ(Dialing, dialBefore);
    EXPECT_FALSE(PollingRunning);
    EXPECT_FALSE(about->Visible());
    EXPECT_EQ(Created(true) + Created(false), 0);
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(Exists("SEND.LOG") || Exists("RECEIVE.LOG"));
  }
}

// Run treats the two sides separately: the one that is not ready complains and stays idle without
// holding back the other.
TEST_F(TaskControlTest, RunWithOneSideNotReadyStartsOnlyTheOther) {
  struct Case {
    bool SendReady, GetReady;
    const char* Complaint;  // what the side that is not ready says
  };
  for (const Case& c : {Case{false, true, "-- Nothing to send"}, Case{true, false, "** No POPserver defined"}}) {
    SCOPED_TRACE(c.Complaint);
    WriteIni(c.SendReady, c.GetReady);
    // Expected to be gone in both cases, so Run clears the receive pane even when the receive side
    // turns out not to be ready.
    desk->GetActivity.Append("-- left over");
    desk->RunButton.Click();
    EXPECT_EQ(SendRunning, c.SendReady);
    EXPECT_EQ(GetRunning, c.GetReady);
    // Exactly one side is ready in each case, so SendReady also names the side that runs: true
    // asks for the send count, false for the receive count.
    ASSERT_TRUE(PumpUntil([&] { return Created(c.SendReady) == 1; }));
    Release(c.SendReady);
    ASSERT_TRUE(PumpUntil([] { return !SendRunning && !GetRunning; }));
    EXPECT_EQ(Created(!c.SendReady), 0);
    EXPECT_FALSE(Contains(GetLines(), "-- left over"));
    EXPECT_TRUE(Contains(SendLines(), c.Complaint) || Contains(GetLines(), c.Complaint));
    // Both cases share one fixture. An event left signalled would let the next body end at once,
    // and an old count would satisfy the next wait too early.
    platform::ResetEvent(release[0]);
    platform::ResetEvent(release[1]);
    created[0] = created[1] = 0;
  }
}

// Runs both orders of ending, each with a dialled and an adopted connection. The hang-up has to
// wait for the second side, and an adopted connection has to be left up.
TEST_F(TaskControlTest, TheSideThatEndsLastHangsUpAConnectionThisProgramDialled) {
  struct Case {
    bool SendEndsFirst;
    bool Dialled;  // false: the connection was already up and adopted
  };
  SetDialupLoader(HangUpOnlyLibrary());
  for (const Case& c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(std::string(c.SendEndsFirst ? "send" : "get") + " ends first, " +
                 (c.Dialled ? "dialled" : "adopted"));
    hangUps = 0;
    // Stands in for a dial: 77 is just a recognisable handle, and OwnDialled alone tells the two
    // kinds of connection apart.
    OwnConnection = 77;
    OwnDialled = c.Dialled;
    WriteIni(true, true);
    desk->RunButton.Click();
    ASSERT_TRUE(SendRunning && GetRunning);
    // Both bodies must be under way before the first release, so that one side really ends while
    // the other is still at work.
    ASSERT_TRUE(PumpUntil([&] { return Created(true) == 1 && Created(false) == 1; }));

    const bool first = c.SendEndsFirst;
    Release(first);
    // The pump ends when the first side's flag falls. The other side still runs, so the connection
    // must not have been touched yet.
    ASSERT_TRUE(PumpUntil([&] { return !(first ? SendRunning : GetRunning); }));
    EXPECT_EQ(hangUps, 0);
    Release(!first);
    ASSERT_TRUE(PumpUntil([] { return !SendRunning && !GetRunning; }));
    EXPECT_EQ(hangUps, c.Dialled ? 1 : 0);
    if (c.Dialled) {
      // Compared only in the dialled cases, because hungUp still holds 77 from an earlier round
      // when nothing is hung up.
      EXPECT_EQ(hungUp, 77u);
    }
    // After a hang-up the handle is given up; an adopted one is still 77 once both sides have
    // ended.
    EXPECT_EQ(OwnConnection, c.Dialled ? NoConnection : 77u);
    EXPECT_EQ(Contains(GetLines(), "-- Hanging up own connection"), c.Dialled);

    for (platform::HANDLE h : release) platform::ResetEvent(h);
    created[0] = created[1] = 0;
  }
}

// The running send works from the global settings and the send list, so a second press must not
// read the file again underneath it.
TEST_F(TaskControlTest, PressingSendCheckOrRunWhileASendRunsLeavesItsSettingsAlone) {
  WriteIni(true, true);
  desk->SendButton.Click();
  ASSERT_TRUE(SendRunning);
  // Read straight after the start as the reference value; the same count is expected after each
  // press below.
  ASSERT_EQ(SendTaskList().Count, 1);
  // The file changes under the running task.
  fixtures::WriteBytes(dir / "NETFERRY.INI", "HOST other.example.org\r\nOUTBOUND " + dir / "elsewhere" +
                                                 "\r\nPOPSERVER pop.example.org\r\nPOPUSERNAME u\r\nPOPPASSWORD p\r\n");
  for (platform::forms::TButton* button : {&desk->SendButton, &desk->CheckButton, &desk->RunButton}) {
    SCOPED_TRACE(button->Name());
    // Its disappearance shows that a press still clears the pane although it does nothing else on
    // the send side. The pane must then be empty, so no complaint is written either.
    desk->SendActivity.Append("-- before");
    button->Click();
    EXPECT_EQ(SendLines(), Lines_t{});
    // The rewritten file names another host, so the old value here proves that the send settings
    // were not read again.
    EXPECT_EQ(Configuration.Host, "smtp.example.org");
    EXPECT_EQ(Configuration.RedirectCount, 1);
    EXPECT_EQ(SendTaskList().Count, 1);
  }
  // Run still started the receive side.
  EXPECT_TRUE(GetRunning);
  EXPECT_EQ(Configuration.PopUserName, "u");
  Release(true);
  Release(false);
  ASSERT_TRUE(PumpUntil([] { return !SendRunning && !GetRunning; }));
  // Three more presses later there is still only the one send session from the first click.
  EXPECT_EQ(Created(true), 1);
}

TEST_F(TaskControlTest, CheckListsTheWaitingFilesEvenWithDisableCheckAndStartsNothing) {
  WriteIni(true, false, "DISABLECHECK\r\n");
  // Both fields are filled first so that a change can be seen: Check blanks the file total and
  // leaves the countdown text as it is.
  desk->TotalFiles.SetText("9");
  desk->Timeout.SetText("30");
  desk->CheckButton.Click();
  EXPECT_EQ(desk->TotalFiles.Text(), "");
  EXPECT_EQ(desk->Timeout.Text(), "30");
  EXPECT_TRUE(Contains(SendLines(), "-- Scanning outbound...."));
  EXPECT_TRUE(Contains(SendLines(), "-- 1 file(s) to be sent 1000 bytes."));
  EXPECT_FALSE(SendRunning);
  EXPECT_EQ(Created(true), 0);
}

// Neither button may write a line or open a log when its side is idle.
TEST_F(TaskControlTest, AStopWithNoTaskRunningOnlySetsStopRequested) {
  desk->StopSendButton.Click();
  EXPECT_TRUE(StopRequested);
  // Cleared in between so that the second button has to set the flag itself.
  StopRequested = false;
  desk->StopGetButton.Click();
  EXPECT_TRUE(StopRequested);
  EXPECT_EQ(SendLines(), Lines_t{});
  EXPECT_EQ(GetLines(), Lines_t{});
  EXPECT_FALSE(Exists("SEND.LOG") || Exists("RECEIVE.LOG"));
}

// Stops one side at a time to show that each button aborts only its own session.
TEST_F(TaskControlTest, StopAbortsTheRunningSessionAndWaitsForItsEnd) {
  WriteIni(true, true);
  desk->RunButton.Click();
  // Waits until both sessions are published as well as created, so that each Stop finds a session
  // to abort.
  ASSERT_TRUE(PumpUntil([&] { return Created(true) == 1 && Created(false) == 1 && Published(true) && Published(false); }));

  desk->StopGetButton.Click();
  EXPECT_EQ(Aborts(false), 1);
  // Nothing is pumped between the click and this check, so the click itself must have waited for
  // the task's end and handled it.
  EXPECT_FALSE(GetRunning);
  EXPECT_FALSE(ReceiveLogOpen);
  EXPECT_EQ(From(GetLines(), "-- Aborted").front(), "-- Aborted, shutting down...");
  EXPECT_TRUE(Contains(From(GetLines(), "-- Aborted"), "-- Done"));
  EXPECT_TRUE(SendRunning);

  desk->StopSendButton.Click();
  EXPECT_EQ(Aborts(true), 1);
  EXPECT_FALSE(SendRunning);
  EXPECT_FALSE(SendLogOpen);
  EXPECT_NE(Read("SEND.LOG").find("-- Aborted, shutting down...\r\n-- Done\r\n-- Logfile closed "),
            std::string::npos);
}

// A failed or stopped send gives exit code 4, a failed or stopped get gives 5, and a completed run
// gives 0. A stop counts just as a failure does, though the body did not fail by itself.
TEST_F(TaskControlTest, ARunThatFailedOrWasStoppedIsNotedForTheExitCodeAndOneThatCompletedIsNot) {
  struct Case {
    const char* Name;
    bool Send;
    bool Fails;    // the body ends as a failed session does
    bool Stopped;  // the side's Stop button ends it instead of a release
    int Code;
  };
  const Case cases[] = {
      {"send completes", true, false, false, 0}, {"send fails", true, true, false, 4},
      {"send stopped", true, false, true, 4},    {"get completes", false, false, false, 0},
      {"get fails", false, true, false, 5},      {"get stopped", false, false, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The noted outcome outlives the run. Without this, the 4 from a failed send would still be
    // there when the next case is expected to give 0. The call after the loop does the same for
    // whatever runs next.
    ResetRunOutcome();
    bodyFails = c.Fails;
    // Makes only the side under test ready, so the code found at the end can come from no other
    // task.
    WriteIni(c.Send, !c.Send);
    (c.Send ? desk->SendButton : desk->GetButton).Click();
    ASSERT_TRUE(PumpUntil([&] { return Created(c.Send) == 1 && Published(c.Send); }));
    if (c.Stopped)
      (c.Send ? desk->StopSendButton : desk->StopGetButton).Click();
    else
      Release(c.Send);
    ASSERT_TRUE(PumpUntil([] { return !SendRunning && !GetRunning; }));
    EXPECT_EQ(Freed(c.Send), 1);
    EXPECT_EQ(RunExitCode(), c.Code);
    for (platform::HANDLE h : release) platform::ResetEvent(h);
    created[0] = created[1] = freed[0] = freed[1] = 0;
    // The stopped cases leave this set, and it must not carry over into the next run.
    StopRequested = false;
  }
  ResetRunOutcome();
}

// Exit has to finish the whole sequence within the click: abort the session, handle its end, close
// the log, then close the window.
TEST_F(TaskControlTest, ExitWhileASendRunsAbortsItClosesTheLogAndTheWindow) {
  WriteIni(true, false);
  desk->SendButton.Click();
  ASSERT_TRUE(PumpUntil([&] { return Created(true) == 1 && Published(true); }));

  desk->ExitButton.Click();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(ShuttingDown);
  EXPECT_EQ(Aborts(true), 1);
  EXPECT_FALSE(SendRunning);
  EXPECT_FALSE(SendLogOpen);
  const Lines_t tail = From(SendLines(), "-- Aborted");
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail[0], "-- Aborted, shutting down...");
  EXPECT_EQ(tail[1], "-- Done");
  EXPECT_TRUE(StartsWith(tail[2], "-- Logfile closed "));
  const std::string log = Read("SEND.LOG");
  EXPECT_NE(log.find("-- Aborted, shutting down...\r\n-- Done\r\n-- Logfile closed "), std::string::npos);
  // First and last occurrence coincide, so the closing line stands in the log once, although both
  // the task's end and the program's exit are reasons to close it.
  EXPECT_EQ(log.find("-- Logfile closed "), log.rfind("-- Logfile closed "));
  // The position was saved first.
  EXPECT_EQ(platform::files::FileSize(platform::files::ChangeFileExt(platform::files::ProgramFile(), ".POS")), 12);
  // Nothing starts any more.
  desk->SendButton.Click();
  EXPECT_FALSE(SendRunning);
}

// Exit gives a deaf task a limited time and then stops it by force. The wait is measured on the
// test clock, so it can be checked exactly without spending it in real time.
TEST_F(TaskControlTest, ExitStopsATaskThatIgnoresTheRequestAfterAboutFiveSeconds) {
  // Makes the body carry on after the abort, so that only the forced stop can end it.
  honourStop = false;
  WriteIni(true, false);
  desk->SendButton.Click();
  ASSERT_TRUE(PumpUntil([&] { return Created(true) == 1 && Published(true); }));

  // The five seconds of stop rounds pass on the test clock: a helper steps
  // it by a round whenever the window's thread sleeps on it (the task and
  // its watcher wait without a deadline). Then it stops stepping: the kill
  // waits for the worker's real reaction, not for time to pass. Should the
  // kill not end by itself, stepping resumes after 10 s, so the test ends.
  platform::clock::UseTestClock({1998, 1, 5, 10, 0, 0, 0});
  std::atomic<bool> exited{false};
  std::mutex exitMutex;
  std::condition_variable exitChanged;
  // Declared after the flag, mutex and condition variable, so it is destroyed before them while
  // the stepper may still use them. The join ends only once exited is true, so nothing between
  // here and that assignment may leave the test early; the checks there must not be ASSERTs.
  struct TRealClockAgain {
    std::thread Stepper;
    ~TRealClockAgain() {
      Stepper.join();
      platform::clock::UseRealClock();
    }
  } guard{std::thread([&] {
    // At most 500 steps of 10 ms, 5000 ms in all. When nobody sleeps on the clock within the 100
    // ms wait, no step is taken and exited is looked at again.
    for (int stepped = 0; !exited && stepped < 5000;)
      if (platform::clock::WaitForTestClockSleepers(1, 100)) {
        platform::clock::StepTestClock(10);
        stepped += 10;
      }
    // Real time, which the test clock does not affect, so the 10 seconds of grace below pass by
    // themselves.
    const auto stopped = std::chrono::steady_clock::now();
    while (!exited) {
      if (std::chrono::steady_clock::now() - stopped < std::chrono::seconds(10)) {
        // Wakes every 100 ms at the latest, or at once when exited is signalled, and leaves the
        // test clock alone meanwhile.
        std::unique_lock<std::mutex> lock(exitMutex);
        exitChanged.wait_for(lock, std::chrono::milliseconds(100), [&] { return exited.load(); });
      } else if (platform::clock::WaitForTestClockSleepers(1, 100)) {
        platform::clock::StepTestClock(10);
      }
    }
  })};
  const auto realStart = std::chrono::steady_clock::now();
  const int64_t start = platform::clock::SteadyMs();
  desk->ExitButton.Click();
  const int64_t took = platform::clock::SteadyMs() - start;
  {
    // Setting the flag under the mutex keeps the change from falling between the stepper's test of
    // it and its going to sleep, where the notification would be missed.
    std::lock_guard<std::mutex> lock(exitMutex);
    exited = true;
  }
  exitChanged.notify_all();
  EXPECT_EQ(closes, 1);
  // Exact, because test time moves only in the helper's steps: 500 rounds of 10 ms. Time spent on
  // the forced stop adds nothing unless the fallback stepping had to begin.
  EXPECT_EQ(took, 5000);
  // Measured in real time, since the check above cannot show how long the forced stop really took.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(15));
  EXPECT_FALSE(SendLogOpen);
  EXPECT_TRUE(StartsWith(Read("SEND.LOG").substr(Read("SEND.LOG").rfind("-- Logfile closed ")), "-- Logfile closed "));
  // The stopped task was not reported as ended, but its session was freed.
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(Freed(true), 1);
  EXPECT_FALSE(WorkersLeftRunning());
}

// The first side to end must not trigger the shutdown; only when neither runs any more does the
// window close.
TEST_F(TaskControlTest, AutomaticShutdownFollowsTheEndOfTheLastSendOrGet) {
  AutoShutdown = true;
  // A time-out well above 5, so that the shutdown's lowering of it to 5 can be seen, also after
  // the file has been read again.
  WriteIni(true, true, "NETTIMEOUT 60\r\n");
  desk->RunButton.Click();
  ASSERT_TRUE(PumpUntil([&] { return Created(true) == 1 && Created(false) == 1; }));
  Release(true);
  ASSERT_TRUE(PumpUntil([] { return !SendRunning; }));
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE(ShuttingDown);

  Release(false);
  ASSERT_TRUE(PumpUntil([&] { return closes == 1; }));
  EXPECT_TRUE(ShuttingDown);
  EXPECT_TRUE(StopPolling);
  EXPECT_TRUE(StopRequested);
  // The request is used up by the shutdown it caused.
  EXPECT_FALSE(AutoShutdown);
  EXPECT_EQ(Configuration.NetTimeout, 5);
  // A reading after the shutdown (polling's, say) keeps the short time-out.
  ReadConfiguration(TSide::Receive);
  ReadConfiguration(TSide::Send);
  EXPECT_EQ(Configuration.NetTimeout, 5);
  EXPECT_EQ(platform::files::FileSize(platform::files::ChangeFileExt(platform::files::ProgramFile(), ".POS")), 12);
  EXPECT_EQ(GetLines().back(), "-- AUTOMATIC SHUTDOWN");
  EXPECT_EQ(From(GetLines(), "-- Done").size(), 4u);  // done, closed, the empty line, shutdown
}

// With neither a send nor a get started, the end of the About task alone must bring the shutdown
// on. The receive pane then holds nothing but the shutdown line.
TEST_F(TaskControlTest, AutomaticShutdownAlsoFollowsTheAboutTask) {
  AutoShutdown = true;
  desk->AboutButton.Click();
  // The button is off while its task runs and must be on again by the time the window closes.
  EXPECT_FALSE(desk->AboutButton.Enabled());
  ASSERT_TRUE(PumpUntil([&] { return closes == 1; }));
  EXPECT_TRUE(about->Visible());
  EXPECT_TRUE(desk->AboutButton.Enabled());
  EXPECT_EQ(GetLines(), Lines_t{"-- AUTOMATIC SHUTDOWN"});
}

TEST_F(TaskControlTest, AnExceptionInsideATaskEndsItQuietly) {
  // The body throws instead of waiting, so the task ends without a Release. The session must still
  // be freed, the log closed and no message box shown.
  bodyThrows = [](bool) { throw std::runtime_error("connection layer failed"); };
  WriteIni(true, false);
  desk->SendButton.Click();
  ASSERT_TRUE(PumpUntil([] { return !SendRunning; }));
  EXPECT_EQ(Freed(true), 1);
  EXPECT_TRUE(Contains(SendLines(), "-- Done"));
  EXPECT_FALSE(SendLogOpen);
  EXPECT_TRUE(renderer.Boxes().empty());
}

// Here the exception comes from reading the settings inside the click, before any task exists, so
// it is shown in a box with the application title in front.
TEST_F(TaskControlTest, AnExceptionInAHandlerIsShownAndTheProgramGoesOn) {
  platform::forms::Application().SetTitle("Netferry Mailer");
  WriteIni(true, false, "OURZONE abc\r\n");
  desk->SendButton.Click();
  EXPECT_EQ(renderer.Boxes(), Lines_t{"Netferry Mailer: 'abc' is not a valid integer value"});
  EXPECT_FALSE(SendRunning);

  // With a good file the same button works again, so the failed click left nothing behind that
  // blocks a start.
  WriteIni(true, false);
  desk->SendButton.Click();
  EXPECT_TRUE(SendRunning);
}

// If the thread cannot be created, the running flag and the log must be rolled back; otherwise the
// side would look busy and refuse the next press.
TEST_F(TaskControlTest, AWorkerThatCannotStartLeavesItsSideFree) {
  WriteIni(true, false);
  platform::testing::FailThreadCreations(1);
  desk->SendButton.Click();
  // Lifts the failure again so that the second click can create its worker.
  platform::testing::FailThreadCreations(0);
  EXPECT_EQ(renderer.Boxes().size(), 1u);
  EXPECT_FALSE(SendRunning);
  EXPECT_FALSE(SendLogOpen);
  desk->SendButton.Click();
  EXPECT_TRUE(SendRunning);
}

TEST_F(TaskControlTest, WithAutodialTheTasksWaitForADialThatCannotBeginWithoutTheLibrary) {
  std::atomic<int> loads{0};
  std::string asked;
  TDialupLoader loader;
  // The lambda refers to the local loads and asked, so this loader may be used only while the
  // test's variables live.
  loader.Load = [&](std::string_view name) {
    ++loads;
    asked = name;
    // A null module means that the library could not be loaded, so the dial ends before it reaches
    // any function.
    return TModuleHandle(nullptr);
  };
  SetDialupLoader(loader);
  WriteIni(true, true, "AUTODIAL 1\r\n");
  StopRequested = true;  // an earlier Stop press; the dial clears it

  desk->RunButton.Click();
  // The click's wait may end on the earlier stop request before the dial
  // has begun (and cleared it); the dial's end is handled on this thread.
  EXPECT_TRUE(PumpUntil([] { return !Dialing; }));
  // Both sides wanted a connection, yet only one dial was made for the two of them.
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(asked, "rasapi32.dll");
  EXPECT_FALSE(DialBusy);
  EXPECT_FALSE(StopRequested);
  EXPECT_FALSE(DialState->Connected);
  EXPECT_FALSE(SendRunning || GetRunning);
  EXPECT_EQ(Created(true) + Created(false), 0);

  // Connect dials too; AUTODIAL 0 asks for no dial at all.
  desk->ConnectButton.Click();
  EXPECT_EQ(loads, 2);
  WriteIni(true, true);
  desk->ConnectButton.Click();
  EXPECT_EQ(loads, 2);
}

TEST_F(TaskControlTest, HangupStopsBothSidesAndHangsUpEveryConnection) {
  std::atomic<int> loads{0};
  SetDialupLoader(fixtures::UnloadableDialup(loads));
  WriteIni(true, true);
  desk->RunButton.Click();
  ASSERT_TRUE(PumpUntil([&] { return Created(true) == 1 && Created(false) == 1 && Published(true) && Published(false); }));
  desk->HangupButton.Click();
  EXPECT_EQ(Aborts(true), 1);
  EXPECT_EQ(Aborts(false), 1);
  EXPECT_FALSE(SendRunning || GetRunning);
  EXPECT_FALSE(ReceiveLogOpen);
  EXPECT_TRUE(StopRequested);
  // Run and Hangup together asked for the library once. The second press below leaves the count at
  // 1, which shows that it gave up before the hang-up.
  EXPECT_EQ(loads, 1);

  // A receive side that cannot be read makes Hangup do nothing.
  WriteIni(true, false);
  StopRequested = false;
  desk->HangupButton.Click();
  EXPECT_FALSE(StopRequested);
  EXPECT_EQ(loads, 1);
}

// A test clock drives the polling task; this thread pumps for the window.
class PollingTest : public TaskTest {
 protected:
  // The test clock is put in place before any test body starts the polling task, so its sleeps
  // depend on Round from the beginning.
  void SetUp() override {
    TaskTest::SetUp();
    platform::clock::UseTestClock({1998, 1, 5, 10, 0, 0, 0});
  }
  // One polling round: the task wakes, does its round and sleeps again.
  void Round() {
    ASSERT_TRUE(platform::clock::WaitForTestClockSleepers(1));
    platform::clock::StepTestClock(1000);
    ASSERT_TRUE(platform::clock::WaitForTestClockSleepers(1));
  }
  // StopPolling is set first, so the task finds it on its next wake-up. With the real clock back,
  // nobody has to step time for it while this thread pumps for its end.
  void StopPollingTask() {
    StopPolling = true;
    platform::clock::UseRealClock();
    ASSERT_TRUE(PumpUntil([] { return !PollingRunning; }));
  }
};

// The attempt comes when the elapsed time exceeds the interval, not when it reaches it: at 60 s
// the display shows 0 and nothing happens, at 61 s the scan runs.
TEST_F(PollingTest, TheSendCountdownRunsFromSixtyToZeroAndTheSendComesAfterSixtyOneSeconds) {
  WriteIni(false, false);  // nothing to send: each attempt is a scan and no task
  SendPollInterval = PollSeconds(1);
  PollStopwatch(true).Start();
  StartTask(tkPolling);
  ASSERT_TRUE(PollingRunning);

  std::vector<std::string> shown;
  for (int second = 1; second <= 60; ++second) {
    Round();
    shown.push_back(desk->Timeout.Text());
    ASSERT_FALSE(Contains(SendLines(), "-- Scanning outbound....")) << "attempted after " << second << " s";
  }
  // After the first second the field shows 59, and after the sixtieth it shows 0.
  for (int second = 1; second <= 60; ++second) EXPECT_EQ(shown[second - 1], std::to_string(60 - second));

  Round();  // 61 s
  EXPECT_EQ(SendLines().front(), "-- Scanning outbound....");
  EXPECT_TRUE(Contains(SendLines(), "-- Nothing to send"));
  // The failed attempt restarts the countdown at the full interval, so the next round shows 59.
  EXPECT_EQ(desk->Timeout.Text(), "60");
  desk->SendActivity.Clear();
  Round();
  EXPECT_EQ(desk->Timeout.Text(), "59");
  EXPECT_EQ(SendLines(), Lines_t{});
  // The receive side is not polled.
  EXPECT_EQ(desk->GetTimeout.Text(), "");
  StopPollingTask();
}

// With an interval of 2 the display goes 1, 0, and the send starts in the third round, which puts
// the field back to 2. It stays there until the send has ended.
TEST_F(PollingTest, TheCountdownStandsStillWhileTheSidesTaskRuns) {
  WriteIni(true, false);
  SendPollInterval = 2;
  PollStopwatch(true).Start();
  StartTask(tkPolling);
  Round();
  Round();
  Round();  // 3 s: the send starts
  ASSERT_TRUE(SendRunning);
  EXPECT_EQ(desk->Timeout.Text(), "2");
  Round();
  Round();
  EXPECT_EQ(desk->Timeout.Text(), "2");
  // The task's end restarts the stopwatch: the next send is due 3 s later.
  Release(true);
  ASSERT_TRUE(PumpUntil([] { return !SendRunning; }));
  // Signalled by the first Release, it would otherwise let the second send end before SendRunning
  // could be checked.
  platform::ResetEvent(release[0]);
  Round();
  EXPECT_EQ(desk->Timeout.Text(), "1");
  Round();
  EXPECT_EQ(desk->Timeout.Text(), "0");
  EXPECT_FALSE(SendRunning);
  Round();
  EXPECT_TRUE(SendRunning);
  // The count was not reset, so 2 means that a second session was made.
  EXPECT_TRUE(PumpUntil([&] { return Created(true) == 2; }));
  Release(true);
  ASSERT_TRUE(PumpUntil([] { return !SendRunning; }));
  StopPollingTask();
}

// With an interval of 1 the rounds alternate: the first shows 0, the second attempts and shows 1
// again, the third shows 0 and the fourth attempts. The error goes to the pane instead of a
// message box, unlike the same error after a click.
TEST_F(PollingTest, ABadSettingIsReportedAndPollingGoesOn) {
  WriteIni(true, false, "OURZONE abc\r\n");
  SendPollInterval = 1;
  PollStopwatch(true).Start();
  StartTask(tkPolling);
  Round();
  Round();  // 2 s: the attempt
  EXPECT_EQ(SendLines().back(), "** 'abc' is not a valid integer value");
  EXPECT_EQ(desk->Timeout.Text(), "1");
  // Emptied so that the message after the fourth round can only be a new one.
  desk->SendActivity.Clear();
  Round();
  EXPECT_EQ(SendLines(), Lines_t{});
  EXPECT_EQ(desk->Timeout.Text(), "0");
  Round();  // the next attempt comes as usual
  EXPECT_EQ(SendLines().back(), "** 'abc' is not a valid integer value");
  EXPECT_TRUE(renderer.Boxes().empty());
  EXPECT_TRUE(PollingRunning);
  StopPollingTask();
}

using TaskControlDeathTest = TaskTest;

// One part throws from a task's body, the other from guarded code on the calling thread; both must
// end the process with code 203 and an address of eight hex digits.
TEST_F(TaskControlDeathTest, ExhaustedMemoryEndsTheProgramWith203InATaskAndOnTheWindowThread) {
  // In this style the child starts the program afresh and runs the test up to the statement,
  // instead of going on from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::EnableFatalPolicy();
        bodyThrows = [](bool) { throw std::bad_alloc(); };
        WriteIni(true, false);
        desk->SendButton.Click();
        PumpUntil([] { return false; });
      },
      ::testing::ExitedWithCode(203), "Runtime error 203 at [0-9A-F]{8}");
  EXPECT_EXIT(
      {
        platform::EnableFatalPolicy();
        RunGuarded([] { throw std::bad_alloc(); });
      },
      ::testing::ExitedWithCode(203), "Runtime error 203 at [0-9A-F]{8}");
}

// The buttons with the dial-up library this build makes and a simulated
// phone-book entry.
TEST_F(TaskControlTest, ConnectAndHangupWorkWithTheRealLibrary) {
  const char* binDir = std::getenv("NETFERRY_BIN_DIR");
  // An unset and an empty variable both skip the test, since the library's path is built from it.
  if (!binDir || !*binDir) GTEST_SKIP() << "NETFERRY_BIN_DIR names no build";
  platform::Settings().DialupLibrary = std::string(binDir) + "/librasapi32.so";
  platform::Settings().Phonebook = dir / "phonebook";
  // The entry name in brackets is what the pane lines below repeat.
  fixtures::WriteBytes(dir / "phonebook", "[Button link]\nSimulate = connected\n");
  WriteIni(true, true, "AUTODIAL 1\r\n");

  desk->ConnectButton.Click();
  EXPECT_TRUE(DialState->Connected);
  EXPECT_TRUE(OwnDialled);
  EXPECT_NE(OwnConnection, NoConnection);
  // The click returns once the link is up; the dial task's end is handled
  // on this thread a moment later.
  EXPECT_TRUE(PumpUntil([] { return !Dialing; }));
  // Compares the whole pane, so a dial writes these three lines and no others. Nothing is stepped
  // or delayed by the entry, hence 0 seconds.
  EXPECT_EQ(GetLines(), (std::vector<std::string>{"-- Dial entry: Button link", "-- Dialling network...",
                                                   "-- Connected to network (0 seconds)"}));

  desk->HangupButton.Click();
  EXPECT_EQ(GetLines().back(), "-- Hanging up: Button link");
  EXPECT_FALSE(DialState->Connected);
  // Handle and ownership flag are both dropped, so a later end of a send or get has nothing left
  // to hang up.
  EXPECT_EQ(OwnConnection, NoConnection);
  EXPECT_FALSE(OwnDialled);
}

// A send-side reading takes the list built under the last one with it,
// even when it fails.
TEST_F(TaskControlTest, ReadingTheSendSideEmptiesTheSendTasksList) {
  // Takes the place of an earlier reading, so that there is something to empty.
  AddSendEntry(SendTaskList(), skPacket, "C:\\X", "", 1, asDelete, 10);
  // A file that does not exist makes the reading fail, which is the case where an old list could
  // most easily survive.
  ConfigFileName = dir / "NO-SUCH.INI";

  EXPECT_FALSE(ReadSendSettings());

  EXPECT_EQ(SendTaskList().Count, 0);
  EXPECT_EQ(SendTaskList().UniqueBytes, 0);
}
