// DialNetwork and HangUp against the real library with simulated phone-book
// entries, on the test clock.
#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "platform/dialup/Loader.h"
#include "platform/forms/Controls.h"
#include "platform/messages/Messages.h"
#include "tests/dialup/DialupFixture.h"

namespace {

// Compares whole texts, so a count of "0" does not take in "10" or "20".
int Count(const std::vector<std::string>& values, const std::string& value) {
  return static_cast<int>(std::count(values.begin(), values.end(), value));
}

// Hidden forms are passed over, and a null result is a valid answer: it is how a test shows that a
// connection's window is gone.
platform::forms::TForm* FormWithCaption(const std::string& caption) {
  for (platform::forms::TForm* form : platform::forms::Forms())
    if (form->Visible() && form->Caption() == caption) return form;
  return nullptr;
}

TEST_F(DialupTest, AnAutodialNumberBeyondThePhoneBookListsTheEntriesAndDialsNothing) {
  const std::string a = Unique("Provider"), b = Unique("Office");
  WritePhonebook("[" + a + "]\nSimulate = connected\n\n[" + b + "]\nSimulate = connected\n");
  // The book holds two entries, so 3 is out of range. That is not treated as a failed dial: the
  // entries are listed, the number is set back to 0 and no stop is asked for.
  Configuration.AutoDial = 3;
  Dial();
  EXPECT_EQ(activity.GetLines(),
            (Lines_t{"-- AutoDial number not set correctly: 3", "-- 1 = " + a, "-- 2 = " + b}));
  EXPECT_FALSE(state.Connected);
  EXPECT_FALSE(StopRequested);
  EXPECT_EQ(Configuration.AutoDial, 0);
  EXPECT_EQ(OwnConnection, NoConnection);
}

TEST_F(DialupTest, APhoneBookOfMoreThanTwentyFiveEntriesDialsAnyEntryAndListsTheFirstTwentyFive) {
  std::vector<std::string> names;
  std::string book;
  for (int i = 1; i <= 30; ++i) {
    names.push_back(Unique("Entry " + std::to_string(i)));
    book += "[" + names.back() + "]\nSimulate = connected\n";
  }
  WritePhonebook(book);
  // Entry 2 is within the 25 that can be listed, 27 and 30 are beyond them, and the 31 further
  // down is beyond the book itself.
  for (const uint8_t entry : {uint8_t{2}, uint8_t{27}, uint8_t{30}}) {
    SCOPED_TRACE(entry);
    activity.Clear();
    Configuration.AutoDial = entry;
    Dial();
    const Lines_t lines = activity.GetLines();
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "-- Dial entry: " + names[entry - 1]);
    EXPECT_EQ(lines[1], "-- Dialling network...");
    // rfind with position 0 asks whether the line starts with this text; what follows the bracket
    // is left open.
    EXPECT_EQ(lines[2].rfind("-- Connected to network (", 0), 0u) << lines[2];
    EXPECT_TRUE(state.Connected);
    // Needed before the next round: a dial with state.Connected still set returns at once and
    // writes no line.
    HangUp(state, false);
  }

  activity.Clear();
  Configuration.AutoDial = 31;
  Dial();
  Lines_t listed = {"-- AutoDial number not set correctly: 31"};
  for (int i = 1; i <= 25; ++i) listed.push_back("-- " + std::to_string(i) + " = " + names[i - 1]);
  EXPECT_EQ(activity.GetLines(), listed);
  EXPECT_FALSE(state.Connected);
}

TEST_F(DialupTest, AnEntryAlreadyOnlineIsAdoptedAndNotHungUpAtTheEndOfTheTasks) {
  const std::string office = Unique("Office");
  WritePhonebook("[" + office + "]\nSimulate = already online\n");
  Dial();
  EXPECT_EQ(activity.GetLines(), (Lines_t{"-- Dial entry: " + office, "-- We are already online"}));
  EXPECT_TRUE(state.Connected);
  // Adopted means connected without having dialled: OwnConnection is set while OwnDialled stays
  // false.
  EXPECT_FALSE(OwnDialled);
  EXPECT_NE(OwnConnection, NoConnection);
  EXPECT_EQ(Configuration.AutoDial, 0);

  // Online already: a second dial returns at once and says nothing.
  activity.Clear();
  Dial();
  EXPECT_EQ(activity.GetLines(), Lines_t{});
  // It is still listed: nobody hung it up.
  HangUp(state, true);
  EXPECT_EQ(activity.GetLines(), Lines_t{"-- Hanging up: " + office});
}

TEST_F(DialupTest, ABusyNumberIsTriedThreeTimesWithThirtySecondPausesCountedDown) {
  UseTestClock();
  const std::string busy = Unique("Busy");
  WritePhonebook("[" + busy + "]\nSimulate = busy\n");
  Configuration.BusyTries = 3;
  Configuration.BusyPause = 30;
  Dial();
  const std::string own = "-- Hanging up own connection";
  const std::string pause = "-- Number was busy, retrying in 30 seconds";
  // Three tries have two pauses between them. Every busy attempt is hung up before its pause, and
  // after the third the dial gives up: it goes on to hang up whatever is left, finds no connection
  // and says so.
  EXPECT_EQ(activity.GetLines(),
            (Lines_t{"-- Dial entry: " + busy, "-- Dialling network...", own, pause, "-- Redialling network...", own,
                     pause, "-- Redialling network...", own, "-- Could not connect", "-- No connections"}));
  EXPECT_TRUE(StopRequested);
  EXPECT_FALSE(state.Connected);
  // Each pause counts down 29 .. 0 in GetTimeout and ends empty.
  EXPECT_EQ(Count(countdowns, "29"), 2);
  EXPECT_EQ(Count(countdowns, "0"), 2);
  EXPECT_EQ(Count(countdowns, "-1"), 0);
  EXPECT_EQ(desk->GetTimeout.Text(), "");
  // Two pauses of just over 30 s; the attempts themselves take no time.
  EXPECT_GE(clockMoved, 62000);
  // The lower bound is two pauses of 31 s; a third would make 93 s and break the upper one.
  EXPECT_LT(clockMoved, 80000);
}

TEST_F(DialupTest, BusyTriesZeroMakesExactlyOneAttempt) {
  UseTestClock();
  const std::string busy = Unique("Busy");
  WritePhonebook("[" + busy + "]\nSimulate = busy\n");
  // Zero counts as one try: the busy number gets no pause line and no redial.
  Configuration.BusyTries = 0;
  Dial();
  EXPECT_EQ(activity.GetLines(), (Lines_t{"-- Dial entry: " + busy, "-- Dialling network...",
                                          "-- Hanging up own connection", "-- Could not connect",
                                          "-- No connections"}));
}

TEST_F(DialupTest, AStopDuringABusyPauseEndsTheDiallingAtOnce) {
  UseTestClock();
  const std::string busy = Unique("Busy");
  WritePhonebook("[" + busy + "]\nSimulate = busy\n");
  Dial(1000, [this] {
    // Called while the dial waits, so the stop arrives early in the first pause, once 29, 28, 27
    // and 26 have gone by.
    if (desk->GetTimeout.Text() == "25") StopRequested = true;
  });
  // There is no "Could not connect" line: a stop is not reported as a failed dial, but the hang-up
  // of all connections still runs.
  EXPECT_EQ(activity.GetLines(), (Lines_t{"-- Dial entry: " + busy, "-- Dialling network...",
                                          "-- Hanging up own connection",
                                          "-- Number was busy, retrying in 30 seconds", "-- No connections"}));
  // Well before the 30 s of the pause were over.
  EXPECT_LT(clockMoved, 20000);
  EXPECT_EQ(desk->GetTimeout.Text(), "");
}

TEST_F(DialupTest, BusyThenConnectedMinimisesTheConnectedWindowByItsCutCaption) {
  UseTestClock();
  // 20 characters: "Connected to " + name is 33, searched as 28 + "...".
  // A name of its own: the library keeps each entry's outcomes for the
  // life of the process, so a repeated run would find them used up.
  std::string name = Unique("Twenty Char ");
  // Cuts or fills up to exactly 20 characters, whatever length Unique returns, since the caption
  // below depends on it.
  name.resize(20, 'P');
  ASSERT_EQ(name.size(), 20u);
  // The prefix has 13 characters, so 15 of the name's 20 remain and the caption is 31 long with
  // its dots.
  const std::string caption = ("Connected to " + name).substr(0, 28) + "...";
  WritePhonebook("[" + name + "]\nSimulate = busy, connected after 2 seconds\n");
  Configuration.BusyPause = 5;
  // The busy attempt answers at once; the redial's waits its 2 s.
  attemptSleeps = [this] {
    const Lines_t lines = activity.GetLines();
    // Connected is false during the first attempt too, so only the redial line in the log tells
    // the second attempt from it.
    return !state.Connected && std::find(lines.begin(), lines.end(), "-- Redialling network...") != lines.end();
  };
  Dial();
  const Lines_t lines = activity.GetLines();
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[3], "-- Number was busy, retrying in 5 seconds");
  EXPECT_EQ(lines[4], "-- Redialling network...");
  EXPECT_EQ(lines[5].rfind("-- Connected to network (", 0), 0u) << lines[5];
  EXPECT_TRUE(state.Connected);
  EXPECT_TRUE(OwnDialled);
  ASSERT_NE(OwnConnection, NoConnection);

  const platform::HWND window = platform::FindWindow(caption);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(platform::IsIconic(window));
  // The same window again, this time through the list of forms: the window lookup and the form
  // must both say minimised.
  platform::forms::TForm* form = FormWithCaption(caption);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->WindowState(), platform::forms::wsMinimized);

  // The end of the tasks hangs up the own connection; the window goes with it.
  activity.Clear();
  // With false only the connection this program dialled is hung up, and OwnConnection goes back to
  // NoConnection.
  HangUp(state, false);
  EXPECT_EQ(activity.GetLines(), Lines_t{"-- Hanging up own connection"});
  EXPECT_EQ(OwnConnection, NoConnection);
  EXPECT_EQ(platform::FindWindow(caption), nullptr);
  EXPECT_EQ(FormWithCaption(caption), nullptr);
}

TEST_F(DialupTest, AnotherConnectTextFindsNoWindowAndTheLinkStaysUp) {
  UseTestClock();
  const std::string name = Unique("Net");
  WritePhonebook("[" + name + "]\nSimulate = connected 1\n");
  // The window is looked for by this text and the entry name, so a text that differs from the real
  // caption finds none. That costs one line in the log; the dial still counts as a success and
  // asks for no stop.
  Configuration.ConnectText = "Verbunden mit ";
  attemptSleeps = [this] { return !state.Connected; };
  Dial();
  const Lines_t lines = activity.GetLines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[3], "-- Could not mimimize connect window");
  EXPECT_TRUE(state.Connected);
  EXPECT_FALSE(StopRequested);
}

TEST_F(DialupTest, AnErrorEndsTheDialAndHangsUpEveryConnection) {
  UseTestClock();
  const std::string name = Unique("Broken"), other = Unique("Other");
  // The second entry is online from the start and is not dialled here. It is hung up all the same,
  // because a failed dial ends by hanging up everything. An error, unlike a busy number, is not
  // tried again.
  WritePhonebook("[" + name + "]\nSimulate = error 629\n[" + other + "]\nSimulate = online\n");
  Dial();
  EXPECT_EQ(activity.GetLines(), (Lines_t{"-- Dial entry: " + name, "-- Dialling network...",
                                          "-- Hanging up own connection", "-- Could not connect",
                                          "-- Hanging up: " + other}));
  EXPECT_TRUE(StopRequested);
}

TEST_F(DialupTest, NoAnswerRedialsAtOnceAfterConnectTimeAndGivesUpAfterTheLastTry) {
  UseTestClock();
  const std::string name = Unique("Silent");
  WritePhonebook("[" + name + "]\nSimulate = no answer\n");
  Configuration.ConnectTime = 5;
  Configuration.BusyTries = 2;
  Dial();
  // The attempt still ringing is listed, and hung up.
  EXPECT_EQ(activity.GetLines(), (Lines_t{"-- Dial entry: " + name, "-- Dialling network...",
                                          "-- Redialling network...", "-- Hanging up: " + name}));
  EXPECT_TRUE(StopRequested);
  // One countdown per try: ConnectTime 5 starts at 4, just as BusyPause 30 starts at 29.
  EXPECT_EQ(Count(countdowns, "4"), 2);
  // Two waits of 6 s make 12, and the upper bound leaves no room for a busy pause between them.
  EXPECT_GE(clockMoved, 12000);
  EXPECT_LT(clockMoved, 15000);
}

TEST_F(DialupTest, TheOwnHangUpLeavesOtherConnectionsUp) {
  UseTestClock();
  const std::string other = Unique("Other"), mine = Unique("Mine");
  WritePhonebook("[" + other + "]\nSimulate = online\n[" + mine + "]\nSimulate = connected\n");
  // Entry 1 is online already, but only the chosen entry being online would keep the dial from
  // going ahead.
  Configuration.AutoDial = 2;
  Dial();
  ASSERT_TRUE(state.Connected) << ::testing::PrintToString(activity.GetLines());
  activity.Clear();
  HangUp(state, false);
  HangUp(state, true);
  EXPECT_EQ(activity.GetLines(), (Lines_t{"-- Hanging up own connection", "-- Hanging up: " + other}));
  activity.Clear();
  HangUp(state, true);
  EXPECT_EQ(activity.GetLines(), Lines_t{"-- No connections"});
  EXPECT_EQ(OwnConnection, NoConnection);
}

TEST_F(DialupTest, PhoneBookProblemsEndTheDialWithTheirLine) {
  struct Case {
    const char* Name;
    const char* Phonebook;  // null: no file
    Lines_t Lines;
  };
  const Case cases[] = {
      {"no phone book", nullptr, {"-- No dialup networking installed"}},
      {"no entry", "; nothing here\n", {"-- AutoDial number not set correctly: 1"}},
      // An entry that names neither commands nor an outcome cannot dial.
      {"empty entry", "[Empty]\n", {"-- Dial entry: Empty", "-- Dialling network...", "-- Hanging up own connection",
                                     "-- Could not connect", "-- No connections"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    activity.Clear();
    // A case must not inherit from the one before: a failed dial leaves StopRequested true, and a
    // number outside the book sets AutoDial to 0.
    StopRequested = false;
    Configuration.AutoDial = 1;
    Configuration.BusyTries = 1;
    ::unlink((dir / "phonebook").c_str());
    if (c.Phonebook) WritePhonebook(c.Phonebook);
    Dial();
    EXPECT_EQ(activity.GetLines(), c.Lines);
  }
}

TEST_F(DialupTest, WithoutAUsableLibraryNothingIsDoneAndNothingIsSaid) {
  const std::string name = Unique("Provider");
  WritePhonebook("[" + name + "]\nSimulate = connected\n");
  // Starts like an ELF file, so a look at the first bytes would not rule it out. The literal is
  // split because E is a hex digit and would be read into the escape.
  fixtures::WriteBytes(dir / "garbage.so", "\x7f" "ELF this is no shared object");
  for (const std::string& library : {dir / "absent.so", dir / "garbage.so", dir.Path()}) {
    SCOPED_TRACE(library);
    platform::Settings().DialupLibrary = library;
    StopRequested = true;
    Dial();
    // Even "No connections" is not said: without the library there is nothing to ask for a list.
    HangUp(state, true);
    EXPECT_EQ(activity.GetLines(), Lines_t{});
    EXPECT_FALSE(state.Connected);
    EXPECT_EQ(OwnConnection, NoConnection);
  }
}

TEST_F(DialupTest, ALibraryWithoutOneOfItsFunctionsStopsWhereItIsNeeded) {
  const std::string name = Unique("Provider");
  WritePhonebook("[" + name + "]\nSimulate = connected\n");
  struct Case {
    const char* Missing;
    Lines_t Lines;
  };
  // The lines show how far a dial gets before it needs each function: the entries before the first
  // line, the connections once the entry is named, the other three once dialling is announced.
  const Case cases[] = {
      {"RasEnumEntriesA", {}},
      {"RasEnumConnectionsA", {"-- Dial entry: " + name}},
      {"RasGetEntryDialParamsA", {"-- Dial entry: " + name, "-- Dialling network..."}},
      {"RasSetEntryDialParamsA", {"-- Dial entry: " + name, "-- Dialling network..."}},
      {"RasDialA", {"-- Dial entry: " + name, "-- Dialling network..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Missing);
    activity.Clear();
    const std::string missing = c.Missing;
    TDialupLoader loader;
    loader.Load = [](std::string_view name) { return platform::dialup::LoadLibrary(name); };
    loader.Function = [missing](TModuleHandle library, std::string_view function) -> void* {
      // Only the one name is withheld; the other functions are the real ones, so a dial runs
      // normally up to that point.
      return function == missing ? nullptr : platform::dialup::GetProcAddress(library, function);
    };
    loader.Free = [](TModuleHandle library) { platform::dialup::FreeLibrary(library); };
    SetDialupLoader(loader);
    Dial();
    EXPECT_EQ(activity.GetLines(), c.Lines);
    EXPECT_FALSE(state.Connected);
    // Unlike a failed dial, this asks for no stop and hangs nothing up.
    EXPECT_FALSE(StopRequested);
  }
}

TEST_F(DialupTest, HangUpWithoutAnyConnectionSaysSo) {
  WritePhonebook("[" + Unique("Idle") + "]\nSimulate = connected\n");
  HangUp(state, true);
  EXPECT_EQ(activity.GetLines(), Lines_t{"-- No connections"});
  EXPECT_EQ(OwnConnection, NoConnection);
  EXPECT_TRUE(StopRequested);
}

// Readings of both sides go on while a dial (busy twice, then up) and a
// task read the common fields: every value any of them sees is the file's,
// never a default a reading starts from, and ThreadSanitizer finds no race.
TEST_F(DialupTest, ReadingsOfBothSidesBesideADialAndATaskSeeOnlyTheFilesValues) {
  UseTestClock();
  const std::string entry = Unique("Shared");
  WritePhonebook("[" + entry + "]\nSimulate = busy, busy, connected\n");
  platform::Settings().ProgramDir = dir.Path();
  fixtures::WriteBytes(dir / "NETFERRY.INI",
                       "HOST h\r\nOUTBOUND o\r\nPOPSERVER p\r\nPOPUSERNAME u\r\nPOPPASSWORD s\r\nAUTODIAL 1\r\n"
                       "CONNECTTIME 20\r\nBUSYTRIES 4\r\nBUSYPAUSE 7\r\nCONNECTTXT \"Connected to \"\r\n"
                       "NETTIMEOUT 33\r\nLOGSIZE 9\r\n");
  // Done before the threads start, because the task checks the values from its first pass on and
  // would count settings from before the file as foreign.
  ASSERT_TRUE(ReadConfiguration(TSide::Receive));
  std::atomic<bool> done{false};
  std::atomic<int> foreign{0};
  // The dial starts once both readers have finished a reading.
  std::latch started(2);
  auto reading = [&](bool send) {
    ReadConfiguration(SideOf(send));
    // Once per thread, outside the loop: a further count would take the latch below zero, which
    // the standard leaves undefined.
    started.count_down();
    while (!done) {
      ReadConfiguration(SideOf(send));
      std::this_thread::yield();
    }
  };
  // What a task's waits and the log writer read while they run.
  auto task = [&] {
    while (!done) {
      // LOGSIZE 9 in the file is held as 9000; the other numbers are taken over as written.
      const bool own = Configuration.NetTimeout == 33 && Configuration.ConnectTime == 20 &&
                       Configuration.BusyTries == 4 && Configuration.BusyPause == 7 &&
                       std::string(Configuration.ConnectText) == "Connected to " && Configuration.AutoDial == 1 &&
                       Configuration.LogSize == 9000;
      if (!own) ++foreign;
      std::this_thread::yield();
    }
  };
  std::thread send(reading, true), get(reading, false), reader(task);
  started.wait();
  // No fatal assertion may come between the thread starts and the joins: it would return from the
  // test and destroy threads not yet joined, which ends the process.
  Dial(1000);
  done = true;
  send.join();
  get.join();
  reader.join();
  EXPECT_EQ(foreign, 0);
  EXPECT_TRUE(state.Connected);
  const Lines_t lines = activity.GetLines();
  // Two busy outcomes make two pauses and two redials; the third attempt connects, within the four
  // tries the file allows.
  EXPECT_EQ(Count(lines, "-- Number was busy, retrying in 7 seconds"), 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(Count(lines, "-- Redialling network..."), 2);
  // The connected window was found by the file's text and minimised.
  platform::forms::TForm* form = FormWithCaption("Connected to " + entry);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->WindowState(), platform::forms::wsMinimized);
}

}  // namespace
