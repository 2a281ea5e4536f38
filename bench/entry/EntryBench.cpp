// The processor time a headless netferry spends while it only polls: the
// program runs with /PUT:30 /CHECK:30 for ten seconds of idle polling, is
// asked to close (SIGTERM) and its own usage is read from wait4. An idle
// wait must cost close to nothing.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kIdleSeconds = 10;

// readlink writes no terminating zero, so the string is built from the returned length. If the
// call fails the path is empty and so is the folder.
std::string BinFolder() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
  return path.substr(0, path.rfind('/'));
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

void BM_IdlePolling(benchmark::State& state) {
  const std::string program = BinFolder() + "/netferry";
  for (auto _ : state) {
    char folder[] = "/tmp/nf-bench-entry-XXXXXX";
    if (!::mkdtemp(folder)) {
      state.SkipWithError("no temporary folder");
      return;
    }
    std::vector<std::string> env;
    // Inherited W32_ variables are dropped, so the child sees only the two set below and the
    // caller's own settings cannot change the measurement.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("W32_", 0) != 0) env.emplace_back(*e);
    env.push_back(std::string("W32_PROGRAM_DIR=") + folder);
    env.push_back("W32_HEADLESS=1");
    std::vector<char*> envp;
    // envp points into the strings of env, so env must be complete by now: a later push_back could
    // move them and leave dangling pointers.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = program, a1 = "/PUT:30", a2 = "/CHECK:30";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};

    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      state.SkipWithError("cannot start netferry");
      return;
    }
    timespec idle{kIdleSeconds, 0};
    // An interrupted nanosleep stores the time left in idle, so the loop sleeps just the
    // remainder.
    while (::nanosleep(&idle, &idle) != 0) {
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // User plus system time of this one child, its start and shutdown included.
    const double cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    // The reported time is the fixed wait; the measured results are in the counters.
    state.SetIterationTime(kIdleSeconds);
    state.counters["cpu_ms"] = cpu * 1000;
    // 50 ms of processor time over 10 s gives 0.5 percent.
    state.counters["cpu_percent"] = cpu / kIdleSeconds * 100;
    // -1 means that the child was ended by a signal instead of exiting by itself.
    state.counters["exit_code"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::nftw(folder, [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
}
BENCHMARK(BM_IdlePolling)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
