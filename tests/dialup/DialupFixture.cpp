/*
 * Gives each dial-up test fresh global state and drives a dial to its end. SetUp saves the
 * platform settings before pointing them at the built library and a phone book in the test's
 * folder, and TearDown puts them back. Dial runs DialNetwork on a worker while the calling thread
 * waits for it, stepping the test clock if UseTestClock was called first.
 */
#include "tests/dialup/DialupFixture.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/threads/Clock.h"
#include "platform/threads/Threads.h"

std::string BuiltLibraryPath() {
  if (const char* binDir = std::getenv("NETFERRY_BIN_DIR"); binDir && *binDir)
    return std::string(binDir) + "/librasapi32.so";
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  // Two cuts drop the program's name and then its folder: /b/tests/run becomes /b, which gives
  // /b/bin/librasapi32.so.
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/')) + "/bin/librasapi32.so";
}

void DialupTest::SetUp() {
  platform::forms::SetRenderer(&renderer);
  saved = platform::Settings();
  platform::Settings().DialupLibrary = BuiltLibraryPath();
  platform::Settings().Phonebook = dir / "phonebook";
  SetDialupLoader({});
  Configuration = TConfiguration();
  Configuration.AutoDial = 1;
  OwnConnection = NoConnection;
  OwnDialled = false;
  StopRequested = false;
  desk = std::make_unique<TRelaydesk>();
  Relaydesk = desk.get();
}

void DialupTest::TearDown() {
  // Whatever a test left up goes down, with the real clock.
  if (testClock) platform::clock::UseRealClock();
  HangUp(state, true);
  // The global pointer is cleared before the desk it points to is destroyed.
  Relaydesk = nullptr;
  desk.reset();
  SetDialupLoader({});
  OwnConnection = NoConnection;
  OwnDialled = false;
  StopRequested = false;
  platform::Settings() = saved;
  platform::forms::SetRenderer(nullptr);
}

std::string DialupTest::Unique(const std::string& name) {
  static int serial = 0;
  return name + std::to_string(++serial);
}

void DialupTest::WritePhonebook(const std::string& text) { fixtures::WriteBytes(dir / "phonebook", text); }

void DialupTest::UseTestClock() {
  platform::clock::UseTestClock({2026, 12, 24, 10, 0, 0, 0});
  testClock = true;
}

void DialupTest::Dial(int64_t stepMs, const std::function<void()>& beforeStep) {
  platform::HANDLE worker = platform::CreateThread([this] {
    DialNetwork(state, DeskDialProgress());
    return 0u;
  });
  ASSERT_NE(worker, nullptr);
  while (platform::WaitForSingleObject(worker, 0) == platform::WAIT_TIMEOUT) {
    if (!testClock) {
      if (beforeStep) beforeStep();
      platform::WaitForSingleObject(worker, 100);
      continue;
    }
    const int sleepers = attemptSleeps && attemptSleeps() ? 2 : 1;
    // With too few sleepers the loop goes round without a step, so a worker that has ended
    // meanwhile is noticed by its condition.
    if (!platform::clock::WaitForTestClockSleepers(sleepers, 20)) continue;
    const std::string shown = desk->GetTimeout.Text();
    // Repeats in a row are kept once: 10, 10, 9 becomes 10, 9.
    if (countdowns.empty() || countdowns.back() != shown) countdowns.push_back(shown);
    if (beforeStep) beforeStep();
    platform::clock::StepTestClock(stepMs);
    clockMoved += stepMs;
  }
  platform::CloseHandle(worker);
}
