// Idle waits must cost close to no CPU, and a cross-thread send must be
// quick enough for the reports of every task.
#include <benchmark/benchmark.h>
#include <time.h>

#include <future>

#include "platform/messages/Messages.h"
#include "platform/threads/Threads.h"

using namespace platform;

namespace {

// Counts only the calling thread's CPU time, so it must be read on the thread being measured; 2 s
// and 500,000 ns give 2000.5.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double WallMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct TUsage {
  double CpuMs = 0, WallMs = 0;
};

// Runs body on a thread of the layer and measures that thread alone.
template <class TBody>
TUsage OnWorker(TBody body) {
  TUsage usage;
  // The lambda holds usage and body by reference, so the wait below must finish before this
  // function returns. Both clocks are read inside the thread, which keeps its creation out of the
  // figures.
  HANDLE t = CreateThread([&] {
    const double cpu = ThreadCpuMs(), wall = WallMs();
    body();
    usage.CpuMs = ThreadCpuMs() - cpu;
    usage.WallMs = WallMs() - wall;
    return 0u;
  });
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  return usage;
}

void Report(benchmark::State& state, const TUsage& u) {
  state.counters["thread_cpu_ms"] = u.CpuMs;
  state.counters["wall_ms"] = u.WallMs;
  // 2 ms of CPU over 10,000 ms of wall time give 0.02; a wall time of zero gives 0 rather than a
  // division by zero.
  state.counters["cpu_share_pct"] = u.WallMs > 0 ? 100.0 * u.CpuMs / u.WallMs : 0;
}

void BM_WorkerBlockedTenSeconds(benchmark::State& state) {
  for (auto _ : state) {
    HANDLE never = CreateEvent(true, false);
    Report(state, OnWorker([never] { WaitForSingleObject(never, 10000); }));
    CloseHandle(never);
  }
}
// One iteration, since each takes ten seconds and Report overwrites the counters of the one
// before.
BENCHMARK(BM_WorkerBlockedTenSeconds)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Pump500RoundsOf10ms(benchmark::State& state) {
  for (auto _ : state) {
    Report(state, OnWorker([] {
      TWindow window;
      for (int i = 0; i < 500; ++i) PumpMessages(10);
    }));
  }
}
BENCHMARK(BM_Pump500RoundsOf10ms)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Sleep500RoundsOf10ms(benchmark::State& state) {
  for (auto _ : state) {
    Report(state, OnWorker([] {
      for (int i = 0; i < 500; ++i) {
        Sleep(10);
        ProcessMessages();
      }
    }));
  }
}
BENCHMARK(BM_Sleep500RoundsOf10ms)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr uint32_t WM_ECHO = WM_USER + 1;
constexpr uint32_t WM_END = WM_USER + 2;

void BM_CrossThreadSendRoundTrip(benchmark::State& state) {
  std::promise<HWND> created;
  HANDLE target = CreateThread([&created] {
    TWindow window([](uint32_t msg, WPARAM w, LPARAM) -> LRESULT {
      if (msg == WM_END) PostQuitMessage(0);
      // The reply becomes the next request, so each send depends on the last answer: after 3
      // rounds n is 3.
      return static_cast<LRESULT>(w + 1);
    });
    created.set_value(window.Handle());
    return static_cast<uint32_t>(RunMessageLoop());
  });
  // Blocks until the target thread has made its window, so the first send has a handle to go to.
  const HWND window = created.get_future().get();
  WPARAM n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = static_cast<WPARAM>(SendMessage(window, WM_ECHO, n)));
  // The handler runs on the target's thread, so its PostQuitMessage ends the loop there and lets
  // the wait below return.
  SendMessage(window, WM_END);
  WaitForSingleObject(target, INFINITE);
  CloseHandle(target);
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because the sender is blocked for part of each round trip and its own CPU time would
// miss that.
BENCHMARK(BM_CrossThreadSendRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PostAndPumpOnOwnThread(benchmark::State& state) {
  int handled = 0;
  TWindow window([&handled](uint32_t, WPARAM, LPARAM) -> LRESULT { return ++handled; });
  for (auto _ : state) {
    PostMessage(window.Handle(), WM_ECHO);
    ProcessMessages();
  }
  benchmark::DoNotOptimize(handled);
}
BENCHMARK(BM_PostAndPumpOnOwnThread)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
