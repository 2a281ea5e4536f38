// The connection layer's costs: the CPU time of a session that waits on a
// silent server, and SendContent throughput (mail content) against
// writing the same bytes with one large send and with one send per line.
// Servers are threads of this program on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/network/MailSession.h"
#include "netferry/network/SessionInternal.h"
#include "platform/runtime/Settings.h"
#include "platform/threads/Threads.h"

namespace {

constexpr int Lines = 100000;
constexpr int LineLength = 76;

int64_t CpuMs(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A loopback server on its own thread. Silent: accepts and holds. Sink:
// reads everything and answers "250 ok" after every `ackEvery` bytes.
class TServer {
 public:
  explicit TServer(int64_t ackEvery) : ackEvery_(ackEvery) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = eventfd(0, EFD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TServer() {
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof one) < 0) {
    }
    thread_.join();
    close(listen_);
    close(stop_);
  }
  uint16_t Port() const { return port_; }

 private:
  bool Wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }
  void Run() {
    if (!Wait(listen_)) return;
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> buffer(1 << 20);
    int64_t received = 0;
    while (ackEvery_ > 0 && Wait(fd)) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      for (received += n; received >= ackEvery_; received -= ackEvery_) send(fd, "250 ok\r\n", 8, MSG_NOSIGNAL);
    }
    if (ackEvery_ == 0) Wait(stop_);
    close(fd);
  }
  int64_t ackEvery_;
  int listen_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class TServices {
 public:
  explicit TServices(uint16_t port) {
    char pattern[] = "/tmp/netferry-bench-XXXXXX";
    const int fd = mkstemp(pattern);
    path_ = pattern;
    const std::string content = "smtp " + std::to_string(port) + "/tcp\n";
    if (write(fd, content.data(), content.size()) < 0) {
    }
    close(fd);
    platform::Settings().Services = path_;
  }
  ~TServices() { unlink(path_.c_str()); }

 private:
  std::string path_;
};

// Runs a send-side session to the server with the body.
void RunTo(uint16_t port, uint16_t netTimeout, const TSessionBody& body) {
  TServices services(port);
  Configuration.Host = "127.0.0.1";
  Configuration.NetTimeout = netTimeout;
  SendLogOpen = false;
  TMailSession* session = CreateSession(TSide::Send);
  RunSession(*session, body);
  FreeSession(session);
}

// A read that waits for the whole NETTIMEOUT: 9 gives up after 10 s.
void BM_SilentServerWait(benchmark::State& state) {
  for (auto _ : state) {
    TServer silent(0);
    int64_t threadCpu = 0, processCpu = 0;
    RunTo(silent.Port(), 9, [&](TMailSession& s) {
      const int64_t thread = CpuMs(CLOCK_THREAD_CPUTIME_ID), process = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
      std::string line;
      ReadLine(s, line);
      threadCpu = CpuMs(CLOCK_THREAD_CPUTIME_ID) - thread;
      processCpu = CpuMs(CLOCK_PROCESS_CPUTIME_ID) - process;
    });
    state.counters["wait_thread_cpu_ms"] = static_cast<double>(threadCpu);
    state.counters["wait_process_cpu_ms"] = static_cast<double>(processCpu);
  }
}
BENCHMARK(BM_SilentServerWait)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& ContentLine() {
  static const std::string line(LineLength, 'Q');
  return line;
}

// 100,000 lines of mail content through SendContent, until the sink has them all.
void BM_SendContent(benchmark::State& state) {
  const int64_t bytes = static_cast<int64_t>(Lines) * (LineLength + 2);
  TServer sink(bytes);
  RunTo(sink.Port(), 30, [&](TMailSession& s) {
    for (auto _ : state) {
      for (int i = 0; i < Lines; ++i) SendContent(s, ContentLine());
      std::string ack;
      ReadLine(s, ack);
      if (ack != "250 ok" || s.Aborted()) state.SkipWithError("the sink did not get every line");
    }
  });
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SendContent)->Unit(benchmark::kMillisecond)->UseRealTime();

// Hands all bytes to the socket in plain sends, resumed after would-block.
void SendAll(TMailSession& s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size() && !s.Aborted()) {
    const int n = platform::send(s.Connection().Socket, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else {
      platform::WaitForMessage(100);
      platform::ProcessMessages();
    }
  }
}

// For comparison: one system call per line, no gathering.
void BM_OneSendPerLine(benchmark::State& state) {
  const std::string line = ContentLine() + "\r\n";
  const int64_t bytes = static_cast<int64_t>(Lines) * static_cast<int64_t>(line.size());
  TServer sink(bytes);
  RunTo(sink.Port(), 30, [&](TMailSession& s) {
    for (auto _ : state) {
      for (int i = 0; i < Lines && !s.Aborted(); ++i) SendAll(s, line);
      std::string ack;
      ReadLine(s, ack);
      if (ack != "250 ok") state.SkipWithError("the sink did not get every byte");
    }
  });
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_OneSendPerLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes in one large send, resumed after would-block.
void BM_OneLargeSend(benchmark::State& state) {
  std::string all;
  for (int i = 0; i < Lines; ++i) all += ContentLine() + "\r\n";
  const int64_t bytes = static_cast<int64_t>(all.size());
  TServer sink(bytes);
  RunTo(sink.Port(), 30, [&](TMailSession& s) {
    for (auto _ : state) {
      SendAll(s, all);
      std::string ack;
      ReadLine(s, ack);
      if (ack != "250 ok") state.SkipWithError("the sink did not get every byte");
    }
  });
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_OneLargeSend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
