/*
 * Checks dialling, hanging up and the handling of dial events against a dial-up library made of
 * plain functions, so a test decides what the library offers. The fixture installs a loader whose
 * Load, Function and Free report to one TFakeLibrary through a global pointer, and a test switches
 * functions on in it before calling DialNetwork or HangUp. Results are read from the calls the
 * fake recorded, the captured activity lines and the global flags OwnConnection, OwnDialled and
 * StopRequested. Because those globals outlive a test, they are reset both before and after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "netferry/network/DialUp.h"
#include "netferry/tasks/DeskProgress.h"
#include "tests/fixtures/ActivityCapture.h"

using Lines_t = std::vector<std::string>;

namespace {

// A dial-up library put together per test: which functions it has, the
// connections it reports, what it was asked to hang up.
struct TFakeLibrary {
  bool Present = true;
  bool HasEnumConnections = false;
  bool HasHangUp = false;
  std::vector<std::pair<THRasConn, std::string>> Active;
  std::vector<THRasConn> HungUp;
  std::vector<std::string> Loaded;
  int Freed = 0;
};
// The loader's functions and the two fakes have no argument that could carry the test's data, so
// they reach the current fake through this pointer. It is set only between SetUp and TearDown.
TFakeLibrary* library = nullptr;

uint32_t FakeEnumConnections(TRasConn* connections, uint32_t* size, uint32_t* count) {
  // The caller must fill in both sizes: 412 bytes for one entry and 4120 for the whole buffer,
  // which is room for ten. Otherwise the call fails with 632 and the count stays unwritten.
  if (connections[0].Size != 412 || *size != 4120) return 632;
  *count = static_cast<uint32_t>(library->Active.size());
  for (std::size_t i = 0; i < library->Active.size(); ++i) {
    connections[i].Handle = library->Active[i].first;
    std::strncpy(connections[i].EntryName, library->Active[i].second.c_str(), sizeof connections[i].EntryName - 1);
  }
  return 0;
}

uint32_t FakeHangUp(THRasConn connection) {
  library->HungUp.push_back(connection);
  return 0;
}

class DialUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = &fake;
    OwnConnection = NoConnection;
    OwnDialled = false;
    StopRequested = false;
    TDialupLoader loader;
    loader.Load = [](std::string_view name) {
      library->Loaded.emplace_back(name);
      // Any non-null value serves as the handle, since the fakes ignore it.
      return library->Present ? reinterpret_cast<TModuleHandle>(&library) : nullptr;
    };
    loader.Function = [](TModuleHandle, std::string_view name) -> void* {
      if (name == "RasEnumConnectionsA" && library->HasEnumConnections)
        return reinterpret_cast<void*>(&FakeEnumConnections);
      if (name == "RasHangUpA" && library->HasHangUp) return reinterpret_cast<void*>(&FakeHangUp);
      return nullptr;
    };
    loader.Free = [](TModuleHandle) { ++library->Freed; };
    SetDialupLoader(loader);
  }
  void TearDown() override {
    // The loader goes first, because its functions dereference library.
    SetDialupLoader({});
    library = nullptr;
    OwnConnection = NoConnection;
    OwnDialled = false;
    StopRequested = false;
  }

  TFakeLibrary fake;
  TDialState state;
  fixtures::TActivityCapture activity;
};

TEST_F(DialUpTest, WithoutTheLibraryADialDoesNotBeginAndSaysNothing) {
  fake.Present = false;
  StopRequested = true;  // left from an earlier stop
  DialNetwork(state, DeskDialProgress());
  EXPECT_EQ(fake.Loaded, Lines_t{"rasapi32.dll"});
  EXPECT_FALSE(StopRequested);
  EXPECT_FALSE(state.Connected);
  EXPECT_FALSE(DialBusy);
  EXPECT_EQ(OwnConnection, NoConnection);
  EXPECT_EQ(state.Window, nullptr);
  EXPECT_EQ(state.Library, nullptr);
  EXPECT_EQ(activity.GetLines(), Lines_t{});
}

TEST_F(DialUpTest, ALibraryWithoutItsPhoneBookFunctionIsFreedAgainAndNothingIsDialled) {
  // The fake loads but offers neither function, so the single load must be matched by a single
  // free.
  DialNetwork(state, DeskDialProgress());
  EXPECT_EQ(fake.Loaded.size(), 1u);
  EXPECT_EQ(fake.Freed, 1);
  EXPECT_FALSE(StopRequested);
  EXPECT_FALSE(state.Connected);
  EXPECT_EQ(activity.GetLines(), Lines_t{});
}

TEST_F(DialUpTest, ASecondDialWhileOnlineReturnsAtOnce) {
  OwnConnection = 5;
  StopRequested = true;
  DialNetwork(state, DeskDialProgress());
  EXPECT_TRUE(fake.Loaded.empty());
  // DialNetwork clears an old stop request even when the library is absent. Here the request stays
  // set, so the return comes before that step.
  EXPECT_TRUE(StopRequested);
  EXPECT_EQ(OwnConnection, 5u);
}

TEST_F(DialUpTest, HangUpWithoutTheLibraryOnlyChangesTheFlags) {
  struct Case {
    bool All;
    bool SetStop;
  };
  fake.Present = false;
  for (const Case& c : {Case{true, true}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::to_string(c.All) + std::to_string(c.SetStop));
    StopRequested = false;
    state.Connected = true;
    OwnConnection = 9;
    OwnDialled = true;
    HangUp(state, c.All, c.SetStop);
    EXPECT_FALSE(state.Connected);
    EXPECT_EQ(StopRequested, c.SetStop);
    // Nothing was hung up, so the connection is still there.
    EXPECT_EQ(OwnConnection, 9u);
    EXPECT_TRUE(OwnDialled);
    EXPECT_FALSE(HangUpBusy);
  }
  EXPECT_EQ(activity.GetLines(), Lines_t{});
  // One load attempt for each of the three cases: a failed load is not remembered.
  EXPECT_EQ(fake.Loaded.size(), 3u);
}

TEST_F(DialUpTest, HangUpOfTheOwnConnection) {
  struct Case {
    const char* Name;
    bool HasHangUp;
    THRasConn Own;
    std::vector<THRasConn> HungUp;
    THRasConn OwnAfter;
  };
  const Case cases[] = {
      {"dialled", true, 42, {42}, NoConnection},
      {"none", true, NoConnection, {}, NoConnection},
      // Without RasHangUpA nothing is hung up and the handle stays.
      {"no hang-up function", false, 42, {}, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fake.HasHangUp = c.HasHangUp;
    fake.HungUp.clear();
    activity.Clear();
    OwnConnection = c.Own;
    // Set in each case, even without a handle, to show that the flag falls together with it: only
    // the case that keeps handle 42 keeps OwnDialled.
    OwnDialled = true;
    HangUp(state, false);
    EXPECT_EQ(activity.GetLines(), Lines_t{"-- Hanging up own connection"});
    EXPECT_EQ(fake.HungUp, c.HungUp);
    EXPECT_EQ(OwnConnection, c.OwnAfter);
    EXPECT_EQ(OwnDialled, c.OwnAfter != NoConnection);
  }
  EXPECT_EQ(fake.Freed, static_cast<int>(fake.Loaded.size()));
}

TEST_F(DialUpTest, HangUpOfEveryConnection) {
  fake.HasEnumConnections = true;
  fake.HasHangUp = true;
  fake.Active = {{11, "Provider"}, {12, "Office"}};
  // Handle 11 is also in the active list, so hanging up all connections has to drop the own handle
  // as well.
  OwnConnection = 11;
  OwnDialled = true;
  HangUp(state, true);
  EXPECT_EQ(activity.GetLines(), (Lines_t{"-- Hanging up: Provider", "-- Hanging up: Office"}));
  EXPECT_EQ(fake.HungUp, (std::vector<THRasConn>{11, 12}));
  EXPECT_EQ(OwnConnection, NoConnection);
  EXPECT_FALSE(OwnDialled);

  activity.Clear();
  fake.Active.clear();
  HangUp(state, true);
  EXPECT_EQ(activity.GetLines(), Lines_t{"-- No connections"});
  EXPECT_EQ(OwnConnection, NoConnection);
}

TEST_F(DialUpTest, DialEventsSetConnectedOnceAndKeepTheError) {
  state.DialEventMessage = platform::RegisterWindowMessage("RASDIALEVENT");
  RasEventWndProc(state, state.DialEventMessage, 3, 0);
  EXPECT_FALSE(state.Connected);
  RasEventWndProc(state, state.DialEventMessage, 8192, 0);
  EXPECT_TRUE(state.Connected);
  // An error after the connection is stored in LastResult but does not take Connected back.
  RasEventWndProc(state, state.DialEventMessage, 3, 676);
  EXPECT_TRUE(state.Connected);
  EXPECT_EQ(state.LastResult, 676u);
}

}  // namespace
