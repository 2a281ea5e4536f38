// The common ground of the task-control tests: a program folder with its
// settings file, the main window on this thread (the window's thread), and
// send and get bodies that run real session records, never connected,
// until the test or a stop request releases them.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/network/DialUp.h"
#include "netferry/network/MailSession.h"
#include "netferry/tasks/CommandLine.h"
#include "netferry/tasks/GuardedHandler.h"
#include "netferry/tasks/RunOutcome.h"
#include "netferry/tasks/Shutdown.h"
#include "netferry/tasks/TaskBodies.h"
#include "netferry/tasks/TaskControl.h"
#include "netferry/tasks/TaskState.h"
#include "netferry/tasks/TaskWiring.h"
#include "netferry/outbound/SendList.h"
#include "netferry/ui/About.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/forms/Renderer.h"
#include "platform/runtime/Settings.h"
#include "platform/threads/Threads.h"
#include "tests/fixtures/Fixtures.h"

// Records message boxes instead of showing them, and keeps memo lines off
// the test's output.
class TRecordingRenderer : public platform::forms::TRenderer {
 public:
  platform::forms::TSize ScreenSize() const override { return {1024, 768}; }
  int MessageBox(std::string_view caption, std::string_view text, unsigned) override {
    std::lock_guard<std::mutex> lock(mutex);
    boxes.push_back(std::string(caption) + ": " + std::string(text));
    return platform::forms::IDOK;
  }
  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> lock(mutex);
    return boxes;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> boxes;
};

void ResetTaskState();

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings files; extra lines go at the end.
  void WriteIni(bool sendReady, bool getReady, const std::string& extra = "");
  std::string Read(const std::string& name) const { return fixtures::ReadBytes(dir / name); }
  bool Exists(const std::string& name) const;

  // Handles this thread's messages until done holds; false after about ten
  // seconds. With the test clock, which bounds no wait, it waits for the
  // fixture's own signs of progress instead, without limit.
  bool PumpUntil(const std::function<bool()>& done, int ms = 10000);

  // Lets the side's running body end.
  void Release(bool send) { platform::SetEvent(release[send ? 0 : 1]); }

  int Created(bool send) const { return created[send ? 0 : 1]; }
  // The side's session is reachable for a stop request: a Stop pressed
  // between its creation and this finds nothing to abort.
  static bool Published(bool send) { return (send ? SendSession : GetSession).load() != nullptr; }
  int Freed(bool send) const { return freed[send ? 0 : 1]; }
  int Aborts(bool send) const { return aborts[send ? 0 : 1]; }

  std::vector<std::string> SendLines() const { return desk->SendActivity.Lines(); }
  std::vector<std::string> GetLines() const { return desk->GetActivity.Lines(); }

  TRecordingRenderer renderer;
  fixtures::TTempDir dir;
  platform::TPlatformSettings saved;
  std::unique_ptr<TRelaydesk> desk;
  std::unique_ptr<TAboutForm> about;

  platform::HANDLE release[2] = {platform::CreateEvent(true, false), platform::CreateEvent(true, false)};
  std::atomic<int> created[2] = {0, 0};
  std::atomic<int> freed[2] = {0, 0};
  std::atomic<int> aborts[2] = {0, 0};
  std::atomic<int> ends{0};
  // Set whenever a body or an end handling has done something.
  platform::HANDLE progress = platform::CreateEvent(false, false);
  std::atomic<int> closes{0};
  // What a body does: wait for its release (false: ignore the stop request
  // too), or throw; once released, fail as a session does (Aborted).
  std::atomic<bool> honourStop{true};
  std::function<void(bool send)> bodyThrows;
  std::atomic<bool> bodyFails{false};
  std::mutex sessionsMutex;
  std::vector<std::unique_ptr<TMailSession>> sessions;
};
