// The fatal-error report with the window renderer: on standard error as
// always, and as a message box, from the window thread and from a worker;
// a window thread that cannot show it does not keep the program alive.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/forms/Renderer.h"
#include "platform/runtime/RunError.h"
#include "platform/threads/Threads.h"
#include "tests/qt/QtFixture.h"

using namespace platform::forms;

namespace {

// Answers the report's box and writes what it showed to standard error,
// where the death test's pattern finds it.
void AnswerAndEcho(qttest::TBoxAnswerer& answerer) {
  answerer.OnBox = [](const qttest::TBoxAnswerer::TBox& box) {
    std::fprintf(stderr, "box: %s | %s\n", box.Title.toUtf8().constData(), box.Text.toUtf8().constData());
    std::fflush(stderr);
  };
}

}  // namespace

TEST(QtFatalReportDeathTest, OnTheWindowThreadTheReportIsAlsoAMessageBox) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qttest::TBoxAnswerer answerer(IDOK);
        AnswerAndEcho(answerer);
        platform::EnableFatalPolicy();
        platform::RunError(platform::reFileWrite);
      },
      ::testing::ExitedWithCode(101), "Runtime error 101 at [0-9A-F]{8}\n.*box: Error [|] Runtime error 101 at [0-9A-F]{8}");
}

TEST(QtFatalReportDeathTest, FromAWorkerTheWindowThreadShowsTheBox) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qttest::TBoxAnswerer answerer(IDOK);
        AnswerAndEcho(answerer);
        platform::EnableFatalPolicy();
        platform::CreateThread([] {
          platform::RunError(platform::reOutOfMemory);
          return 0u;
        });
        // The window loop runs until the report ends the program.
        qttest::ProcessUntil([] { return false; }, 20000);
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(203), "Runtime error 203 at [0-9A-F]{8}\n.*box: Error [|] Runtime error 203 at");
}

TEST(QtFatalReportDeathTest, AWindowThreadThatCannotShowItDoesNotHoldTheEndBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        platform::EnableFatalPolicy();
        platform::CreateThread([] {
          platform::RunError(platform::reFileNotOpen);
          return 0u;
        });
        // Busy in code that neither waits through the layer nor runs Qt.
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock<std::mutex> lock(mutex);
        never.wait_for(lock, std::chrono::seconds(20), [] { return false; });
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(103), "Runtime error 103 at [0-9A-F]{8}");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}
