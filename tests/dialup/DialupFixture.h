// The real dial-up library, loaded through the real loader, with a phone
// book of the test's own; the dial runs on a worker while the test moves the
// test clock.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/network/DialUp.h"
#include "netferry/tasks/DeskProgress.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/forms/Renderer.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/Fixtures.h"

using Lines_t = std::vector<std::string>;

// The library of this build: NETFERRY_BIN_DIR, else bin/ beside tests/.
std::string BuiltLibraryPath();

// Keeps message boxes and memo lines off the output.
class TQuietRenderer : public platform::forms::TRenderer {
 public:
  platform::forms::TSize ScreenSize() const override { return {1024, 768}; }
  int MessageBox(std::string_view, std::string_view, unsigned) override { return platform::forms::IDOK; }
};

class DialupTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A name of its own per test: the library's links live for the process.
  std::string Unique(const std::string& name);
  void WritePhonebook(const std::string& text);
  void UseTestClock();
  // Runs DialNetwork on a worker. With the test clock the clock moves by
  // stepMs whenever a thread sleeps on it; beforeStep sees each pause (with
  // the real clock: every 100 ms).
  void Dial(int64_t stepMs = 100, const std::function<void()>& beforeStep = {});
  // With the test clock: while this says so, the entry's attempt waits on
  // the clock too until its link is up ("connected N"), so the clock moves
  // only while both the dial and the attempt sleep; a starved attempt
  // thread can then never see the dial's whole count-down pass before its
  // own wait begins. None: only the dial sleeps on the clock.
  std::function<bool()> attemptSleeps;
  // The distinct values GetTimeout showed, in order (sampled between steps).
  std::vector<std::string> countdowns;

  TQuietRenderer renderer;
  fixtures::TTempDir dir;
  platform::TPlatformSettings saved;
  std::unique_ptr<TRelaydesk> desk;
  TDialState state;
  // The receive side's memo of the main window, where the dial writes.
  struct TGetLines {
    DialupTest& Test;
    Lines_t GetLines() const { return Test.desk->GetActivity.Lines(); }
    void Clear() { Test.desk->GetActivity.Clear(); }
  } activity{*this};
  bool testClock = false;
  int64_t clockMoved = 0;
};
