// A worker thread floods a memo of a shown window (Qt's offscreen
// platform) with lines: how long until the window shows them all, and how
// late a 10 ms timer of the window thread ever fired meanwhile, which is
// what a user would feel as a window that stops answering.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <string>

#include "platform/forms/Controls.h"
#include "platform/forms/Memo.h"
#include "platform/forms/qt/QtAccess.h"
#include "platform/forms/qt/QtRenderer.h"
#include "platform/messages/Messages.h"
#include "platform/runtime/Settings.h"
#include "platform/threads/Threads.h"

using namespace platform::forms;

namespace {

struct TBenchForm : TForm {
  TBenchForm() : TForm("BenchForm") {
    SetCaption("Bench");
    SetBounds(10, 10, 624, 459);
    Memo.SetBounds(63, 261, 553, 159);
    Memo.SetColor(clNavy);
    Memo.SetFont(TFont{"Comic Sans MS", 13, clWhite});
    Memo.SetScrollBars(ssVertical);
    Memo.SetWordWrap(false);
    Memo.SetReadOnly(true);
  }
  TMemo Memo{this, "SendActivity"};
};

double Ms(qint64 nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

void BM_WorkerFloodsAShownMemo(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  double worstLateMs = 0, totalMs = 0, workerMs = 0;
  for (auto _ : state) {
    TBenchForm form;
    form.Show();
    QWidget* window = nullptr;
    while (!(window = WidgetOf(form)) || !window->windowHandle() || !window->windowHandle()->isExposed()) {
      platform::WaitForMessage(10);
      platform::ProcessMessages();
    }
    auto* memo = static_cast<QPlainTextEdit*>(WidgetOf(form.Memo));
    platform::TWindow quit([](uint32_t, platform::WPARAM, platform::LPARAM) -> platform::LRESULT { return 0; });
    const platform::HWND quitHandle = quit.Handle();

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = -1, worstLate = 0, shownAt = -1;
    std::atomic<qint64> workerDone{-1};
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      if (lastTick >= 0) worstLate = std::max(worstLate, now - lastTick - 10'000'000);
      lastTick = now;
      // An empty memo has one (empty) paragraph; the idle run lasts a second.
      const bool allShown = lines == 0 ? now > 1'000'000'000 : memo->document()->blockCount() == lines;
      if (shownAt < 0 && allShown && workerDone.load() >= 0) {
        shownAt = now;
        platform::PostMessage(quitHandle, platform::WM_USER);
      }
    });
    tick.start();

    platform::HANDLE worker = platform::CreateThread([&] {
      for (int i = 0; i < lines; ++i)
        form.Memo.Append("--   line " + std::to_string(i) + " of the flood, " + std::to_string(i * 4096) + "b");
      workerDone = clock.nsecsElapsed();
      return 0u;
    });
    // The program's loop: wait for a message, handle what is pending.
    while (shownAt < 0) {
      platform::WaitForMessage(platform::INFINITE);
      platform::ProcessMessages();
    }
    platform::WaitForSingleObject(worker, platform::INFINITE);
    platform::CloseHandle(worker);
    tick.stop();
    worstLateMs = std::max(worstLateMs, Ms(worstLate));
    totalMs += Ms(shownAt);
    workerMs += Ms(workerDone.load());
    form.Hide();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["lines"] = lines;
  state.counters["all_shown_ms"] = totalMs / runs;
  state.counters["worker_appends_ms"] = workerMs / runs;
  state.counters["worst_timer_late_ms"] = worstLateMs;
}
// 0 lines: the idle window's timer lateness, for comparison (one second).
BENCHMARK(BM_WorkerFloodsAShownMemo)->Arg(0)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  platform::LoadSettingsFromEnvironment();
  auto renderer = StartWindowRenderer(argc, argv);
  if (!renderer) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  renderer.reset();
  return 0;
}
