/*
 * Checks the Winsock-style socket layer against real loopback peers: start-up, address parsing,
 * host and service look-ups, and the window notifications that report a socket's progress. Most
 * tests share one pattern: a hidden window appends each notification to a list, the test thread
 * pumps messages until the list shows what it waits for, and then the recorded events, error codes
 * and received bytes are compared. Notifications arrive only while the thread pumps, so a socket
 * call and its event are separated by a PumpUntil. Scripted servers run beside the test and are
 * held at chosen points by promises, which fixes the order of events without sleeping.
 */
#include "platform/sockets/Sockets.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/messages/Messages.h"
#include "platform/runtime/Settings.h"
#include "platform/threads/Clock.h"
#include "tests/peers/Bound.h"
#include "tests/peers/Peers.h"

using namespace platform;

namespace {

using peers::ThreadCpuMs;

// Separate message numbers let the one window tell host look-ups, service look-ups and socket
// events apart.
constexpr uint32_t WM_HOST = WM_USER + 1;
constexpr uint32_t WM_SERVICE = WM_USER + 2;
constexpr uint32_t WM_SOCKET = WM_USER + 3;
constexpr long AllEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;
constexpr int BoundMs = 10000;

// One notification as the window got it. For a socket event WParam is the socket and Low the FD_
// code; for a look-up WParam is the request's handle. Error is 0 on success.
struct TSeen {
  uint32_t Msg;
  WPARAM WParam;
  uint16_t Low;
  uint16_t Error;
};

// Sockets started for one test, with a hidden window of the test's thread
// that records every notification.
class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TWSAData data;
    ASSERT_EQ(WSAStartup(MakeWord(1, 1), data), 0);
  }
  // Sockets go before the clean-up that ends the library for this test. The result of closesocket
  // is ignored, so a handle that a test has already closed does no harm here.
  void TearDown() override {
    for (SOCKET s : sockets_) closesocket(s);
    WSACleanup();
  }

  // Returns while the connection is still being made: connect must answer WSAEWOULDBLOCK, and the
  // outcome comes later as FD_CONNECT. The window is registered first so that the outcome has
  // somewhere to go. Callers pump for the event they need before they use the socket.
  SOCKET Connected(uint16_t port) {
    const SOCKET s = socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
    sockets_.push_back(s);
    EXPECT_EQ(WSAAsyncSelect(s, window_.Handle(), WM_SOCKET, AllEvents), 0);
    TSockAddrIn address;
    address.Port = HostToNetwork16(port);
    address.Address = inet_addr("127.0.0.1");
    EXPECT_EQ(connect(s, address), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    return s;
  }

  // Pumps the thread (blocking between passes) until pred holds or the
  // real-time bound passes.
  template <class TPred>
  bool PumpUntil(TPred pred, int boundMs = BoundMs) {
    // The predicate is tried after each pass and before the clock, so an answer that came in the
    // last pass still counts. Waits are cut to 100 ms because some predicates look at state that
    // changes without a message, such as LookupThreads. A predicate that is never true turns this
    // into pumping for a fixed time.
    const int64_t end = clock::SteadyMs() + boundMs;
    for (;;) {
      ProcessMessages();
      if (pred()) return true;
      if (clock::SteadyMs() >= end) return false;
      WaitForMessage(100);
    }
  }

  bool HasEvent(long event, std::size_t from = 0) const {
    for (std::size_t i = from; i < seen_.size(); ++i)
      if (seen_[i].Msg == WM_SOCKET && seen_[i].Low == event) return true;
    return false;
  }
  int CountEvents(long event) const {
    int count = 0;
    for (const TSeen& s : seen_)
      if (s.Msg == WM_SOCKET && s.Low == event) ++count;
    return count;
  }
  // The pointer leads into seen_, so it is good only until the next notification is recorded or
  // the list is cleared. Null when no such event came, which is why callers wait for the event or
  // count it first.
  const TSeen* Event(long event) const {
    for (const TSeen& s : seen_)
      if (s.Msg == WM_SOCKET && s.Low == event) return &s;
    return nullptr;
  }

  // Declared ahead of window_, whose callback appends to it: members are destroyed in reverse
  // order, so the window goes while the list still exists.
  std::vector<TSeen> seen_;
  TWindow window_{[this](uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
    seen_.push_back({msg, w, WSAGetReplyLow(l), WSAGetReplyError(l)});
    return 0;
  }};
  std::vector<SOCKET> sockets_;
};

}  // namespace

TEST(SocketsStartup, RecordCarriesTheTextsAndOldVersionsAreRefused) {
  TWSAData data;
  // A refused start-up does not count: after the good one that follows, a single WSACleanup is
  // enough and the second reports WSANOTINITIALISED.
  EXPECT_EQ(WSAStartup(MakeWord(1, 0), data), WSAVERNOTSUPPORTED);
  ASSERT_EQ(WSAStartup(MakeWord(1, 1), data), 0);
  EXPECT_EQ(data.Description, "Netferry sockets 1.1");
  EXPECT_EQ(data.SystemStatus, "Running");
  EXPECT_EQ(data.Version, MakeWord(1, 1));
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(socket(WS_AF_INET, WS_SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  // Just the next start-up fails, and the one after it succeeds, so the failure leaves nothing
  // behind that blocks a retry.
  platform::testing::FailStartups(1);
  EXPECT_EQ(WSAStartup(MakeWord(1, 1), data), WSASYSNOTREADY);
  ASSERT_EQ(WSAStartup(MakeWord(1, 1), data), 0);
  WSACleanup();
}

TEST(SocketsAddress, DottedAddressIsFourDecimalNumbersAndNothingElse) {
  uint32_t address = 0;
  ASSERT_TRUE(ParseDottedAddress("127.0.0.1", address));
  EXPECT_EQ(NetworkToHost32(address), 0x7F000001u);
  ASSERT_TRUE(ParseDottedAddress("255.255.255.255", address));
  // All bits set reads the same in both byte orders, so no conversion is needed.
  EXPECT_EQ(address, 0xFFFFFFFFu);
  ASSERT_TRUE(ParseDottedAddress("010.000.1.2", address));
  EXPECT_EQ(NetworkToHost32(address), 0x0A000102u);  // decimal, not octal
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "a.b.c.d", "1..2.3",
                          "1.2.3.-4", "0x7f.0.0.1", "1234.1.1.1", "1.2.3.4:25", "localhost", "1.2.3.", "+1.2.3.4"}) {
    EXPECT_FALSE(ParseDottedAddress(bad, address)) << bad;
    EXPECT_EQ(inet_addr(bad), WS_INADDR_NONE) << bad;
  }
  EXPECT_EQ(HostToNetwork16(0x1234), 0x3412);
}

TEST_F(SocketsTest, LocalHostNameFitsOrFails) {
  char name[512];
  ASSERT_EQ(platform::gethostname(name, sizeof name), 0);
  // One byte has room for the closing NUL alone, so any real name must be refused with WSAEFAULT
  // and not cut short.
  EXPECT_GT(std::string(name).size(), 0u);
  char tiny[1];
  EXPECT_EQ(platform::gethostname(tiny, sizeof tiny), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(SocketsTest, HostLookupAnswersTheWindowWithTheAddressOrAnError) {
  auto found = std::make_shared<THostEntry>();
  const TAsyncHandle good = WSAAsyncGetHostByName(window_.Handle(), WM_HOST, "localhost", found);
  ASSERT_NE(good, 0u);
  auto missing = std::make_shared<THostEntry>();
  // The top-level name "invalid" is reserved for names that do not exist, so this look-up fails
  // with or without a network.
  const TAsyncHandle bad = WSAAsyncGetHostByName(window_.Handle(), WM_HOST, "no-such-host.invalid", missing);
  ASSERT_NE(bad, 0u);
  ASSERT_TRUE(PumpUntil([&] { return seen_.size() == 2; }));
  // The two answers may come in either order, so each is matched to its request by the handle in
  // WParam.
  for (const TSeen& s : seen_) {
    EXPECT_EQ(s.Msg, WM_HOST);
    if (s.WParam == good) {
      EXPECT_EQ(s.Error, 0);
      // Among them 127.0.0.1 (and ::1 too where the hosts file says so).
      std::vector<std::string> texts;
      for (const TNetAddress& a : found->Addresses) texts.push_back(AddressText(a));
      EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1"), texts.end());
    } else {
      EXPECT_EQ(s.WParam, bad);
      EXPECT_NE(s.Error, 0);
      EXPECT_TRUE(missing->Addresses.empty());
    }
  }
}

TEST_F(SocketsTest, CancelledOrAbandonedLookupNeverTouchesTheCallersBufferOrWindow) {
  // Holding the look-ups keeps both requests open, so the cancel surely comes before any answer.
  platform::testing::HoldLookups(true);
  auto cancelled = std::make_shared<THostEntry>();
  const TAsyncHandle handle = WSAAsyncGetHostByName(window_.Handle(), WM_HOST, "localhost", cancelled);
  ASSERT_NE(handle, 0u);
  // The other request's buffer is given up by the caller at once: the
  // request's own share keeps it alive until it answers.
  std::weak_ptr<THostEntry> abandoned;
  TAsyncHandle kept;
  {
    auto buffer = std::make_shared<THostEntry>();
    abandoned = buffer;
    kept = WSAAsyncGetHostByName(window_.Handle(), WM_HOST, "localhost", buffer);
    ASSERT_NE(kept, 0u);
  }
  // The test's own pointer went out of scope with the block above, so the buffer can only be alive
  // through the share the request holds.
  EXPECT_FALSE(abandoned.expired());
  EXPECT_EQ(WSACancelAsyncRequest(handle), 0);
  EXPECT_EQ(WSACancelAsyncRequest(handle), SOCKET_ERROR);
  platform::testing::HoldLookups(false);
  // Of the two requests only the one that was kept may answer, and the cancelled one must leave
  // its buffer empty even after the hold is lifted.
  ASSERT_TRUE(PumpUntil([&] { return !seen_.empty(); }));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].WParam, kept);
  EXPECT_TRUE(cancelled->Addresses.empty());
}

TEST_F(SocketsTest, LookupsRunOnABoundedSetOfThreadsAndTheRestQueue) {
  // A resolver that hangs: every look-up is held.
  platform::testing::HoldLookups(true);
  // A failed ASSERT returns from the test at once. The destructor lifts the hold on that path too;
  // otherwise the look-ups of later tests would hang.
  struct TRelease {
    ~TRelease() { platform::testing::HoldLookups(false); }
  } release;
  std::vector<TAsyncHandle> handles;
  // Four requests occupy the threads and 64 wait in the queue, so 68 are accepted and the 69th is
  // refused.
  for (int i = 0; i < 4 + 64; ++i) {
    handles.push_back(WSAAsyncGetHostByName(window_.Handle(), WM_HOST, "localhost", std::make_shared<THostEntry>()));
    ASSERT_NE(handles.back(), 0u) << i;
  }
  EXPECT_EQ(platform::testing::LookupThreads(), 4);
  // The queue is full too: the next request is refused, not piled up.
  EXPECT_EQ(WSAAsyncGetHostByName(window_.Handle(), WM_HOST, "localhost", std::make_shared<THostEntry>()), 0u);
  EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
  // A cancelled request leaves the queue at once, making room.
  for (std::size_t i = 10; i < handles.size(); ++i) EXPECT_EQ(WSACancelAsyncRequest(handles[i]), 0);
  handles.resize(10);
  EXPECT_NE(WSAAsyncGetHostByName(window_.Handle(), WM_HOST, "localhost", std::make_shared<THostEntry>()), 0u);
  platform::testing::HoldLookups(false);
  // Of 68 requests the 58 with index 10 to 67 were cancelled. The ten left and the one added make
  // 11 answers, and the threads must have ended as well.
  ASSERT_TRUE(PumpUntil([&] { return seen_.size() == 11 && platform::testing::LookupThreads() == 0; }));
  for (TAsyncHandle h : handles)
    EXPECT_EQ(std::count_if(seen_.begin(), seen_.end(), [h](const TSeen& s) { return s.WParam == h; }), 1);
}

TEST_F(SocketsTest, ServiceLookupReadsTheServicesFileOfTheSettings) {
  // The extra text holds traps: a commented-out smtp line with port 1, an entry found by its alias
  // untp, and smtp a second time under udp. The protocol decides between 2525 and 99, and "SMTP"
  // finds nothing because names are compared with their case.
  peers::TServicesFile services(2525, 1110, "# smtp 1/tcp\nnntp 119/tcp readnews untp\nsmtp 99/udp\n");
  struct TCase {
    const char* Name;
    const char* Protocol;
    int Port;  // 0: not found
  } cases[] = {{"smtp", "tcp", 2525}, {"mail", "tcp", 2525}, {"pop3", "tcp", 1110}, {"untp", "tcp", 119},
               {"smtp", "udp", 99},   {"SMTP", "tcp", 0},    {"gopher", "tcp", 0}};
  std::vector<std::pair<TAsyncHandle, std::shared_ptr<TServiceEntry>>> requests;
  for (const TCase& c : cases) {
    auto buffer = std::make_shared<TServiceEntry>();
    requests.emplace_back(WSAAsyncGetServByName(window_.Handle(), WM_SERVICE, c.Name, c.Protocol, buffer), buffer);
    ASSERT_NE(requests.back().first, 0u);
  }
  // All requests are open together. The answers are then sought by handle, since their order is
  // not part of the contract.
  ASSERT_TRUE(PumpUntil([&] { return seen_.size() == std::size(cases); }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TSeen* answer = nullptr;
    for (const TSeen& s : seen_)
      if (s.WParam == requests[i].first) answer = &s;
    ASSERT_NE(answer, nullptr) << cases[i].Name;
    if (cases[i].Port) {
      EXPECT_EQ(answer->Error, 0) << cases[i].Name;
      EXPECT_EQ(NetworkToHost16(requests[i].second->Port), cases[i].Port) << cases[i].Name;
    } else {
      EXPECT_EQ(answer->Error, WSANO_DATA) << cases[i].Name;
    }
  }
}

TEST_F(SocketsTest, AServicesFileThatIsNoOrdinaryFileOrHasEndlessLinesIsReadWithinBounds) {
  peers::TTempDir dir;
  const std::string fifo = dir.Path() + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  // /dev/zero is the opposite trap: it opens at once but has no end and no line break.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string longLine = dir.Path() + "/long";
  {
    // A 4 MB line whose end would match, then the real entry.
    FILE* f = fopen(longLine.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // 4 << 20 is 4,194,304 characters. A reader that cut the line into pieces could take its tail
    // for an entry and answer port 1; the expected 2525 shows that it went on to the next real
    // line.
    const std::string junk(4 << 20, 'x');
    fprintf(f, "%s smtp 1/tcp\nsmtp 2525/tcp\n", junk.c_str());
    fclose(f);
  }
  struct TCase {
    std::string File;
    int Port;  // 0: not found
  } cases[] = {{"/dev/zero", 0}, {fifo, 0}, {dir.Path(), 0}, {longLine, 2525}};
  const std::string saved = Settings().Services;
  // Puts the services path back even when an ASSERT leaves the test early, so later tests do not
  // read one of these files.
  struct TRestore {
    const std::string& Saved;
    ~TRestore() { Settings().Services = Saved; }
  } restore{saved};
  for (const TCase& c : cases) {
    // Emptied for each case, so that seen_[0] below is the answer to this request and not to an
    // earlier one.
    seen_.clear();
    Settings().Services = c.File;
    auto buffer = std::make_shared<TServiceEntry>();
    ASSERT_NE(WSAAsyncGetServByName(window_.Handle(), WM_SERVICE, "smtp", "tcp", buffer), 0u);
    ASSERT_TRUE(PumpUntil([&] { return !seen_.empty(); })) << c.File;
    if (c.Port) {
      EXPECT_EQ(seen_[0].Error, 0) << c.File;
      EXPECT_EQ(NetworkToHost16(buffer->Port), c.Port) << c.File;
    } else {
      EXPECT_EQ(seen_[0].Error, WSANO_DATA) << c.File;
    }
  }
}

TEST_F(SocketsTest, ASocketClosedByAnotherThreadLeavesNoWaitOfItsOwnerBlocked) {
  // The server stays connected and silent, so the close by the other thread is the one thing that
  // can end the wait early.
  peers::TScriptedServer server([](peers::TConnection& c) { c.WaitForStop(); });
  const SOCKET s = Connected(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_WRITE); }));
  // This thread waits on the socket (nothing comes); another closes it.
  std::promise<void> waiting;
  std::thread closer([&] {
    waiting.get_future().wait();
    closesocket(s);
  });
  // Releases the closer just before the wait begins. Should the close win the race, the wait must
  // still return early.
  waiting.set_value();
  const int64_t start = clock::SteadyMs();
  WaitForMessage(BoundMs);
  const int64_t waited = clock::SteadyMs() - start;
  closer.join();
  // The handle is closed already; TearDown has nothing left to do for it.
  sockets_.clear();
  EXPECT_LT(waited, BoundMs / 2);
  // It hears of the close as a close with an error, once.
  ProcessMessages();
  ASSERT_EQ(CountEvents(FD_CLOSE), 1);
  EXPECT_EQ(Event(FD_CLOSE)->WParam, s);
  EXPECT_EQ(Event(FD_CLOSE)->Error, WSAENOTSOCK);
  // The stale registration is gone: the next waits block as they should.
  const int64_t again = clock::SteadyMs();
  ProcessMessages();
  WaitForMessage(300);
  // 50 ms less than the wait asked for, as slack for the timer. A registration left behind would
  // end the wait at once.
  EXPECT_GE(clock::SteadyMs() - again, 250);
}

TEST_F(SocketsTest, ConnectWriteReadAndCloseEventsFollowTheOneShotRules) {
  std::promise<void> reply;
  peers::TScriptedServer server([&](peers::TConnection& c) {
    c.Send("one\r\ntwo\r\n");
    std::optional<std::string> line = c.ReadLine();
    if (line) c.Send("got " + *line);
    // Keeps the script from returning, and with it the connection open, until the test has checked
    // everything that comes before FD_CLOSE.
    reply.get_future().wait();
  });
  const SOCKET s = Connected(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_READ); }));
  ASSERT_GE(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].Low, FD_CONNECT);
  EXPECT_EQ(seen_[0].Error, 0);
  EXPECT_EQ(seen_[0].WParam, s);
  EXPECT_EQ(seen_[1].Low, FD_WRITE);
  // Two lines were sent, yet there is one FD_READ: the event is not repeated until the test has
  // called a receive function.
  EXPECT_EQ(CountEvents(FD_READ), 1);

  // A line read leaves the next line behind: FD_READ again, at once.
  char line[64];
  int n = RecvLine(s, line, sizeof line);
  ASSERT_EQ(std::string(line, n), "one\r\n");
  ASSERT_TRUE(PumpUntil([&] { return CountEvents(FD_READ) == 2; }));
  n = recv(s, line, sizeof line, 0);
  ASSERT_EQ(std::string(line, n), "two\r\n");
  // Nothing is left to read, so the call would block. The next FD_READ then has to come from new
  // data, the reply to "ping".
  EXPECT_EQ(recv(s, line, sizeof line, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  ASSERT_EQ(send(s, "ping\n", 5, 0), 5);
  ASSERT_TRUE(PumpUntil([&] { return CountEvents(FD_READ) == 3; }));
  n = recv(s, line, sizeof line, 0);
  EXPECT_EQ(std::string(line, n), "got ping\n");
  // No send was turned away, so there was no reason for a second FD_WRITE.
  EXPECT_EQ(CountEvents(FD_WRITE), 1);
  EXPECT_EQ(CountEvents(FD_CONNECT), 1);

  reply.set_value();
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_CLOSE); }));
  EXPECT_EQ(Event(FD_CLOSE)->Error, 0);
  EXPECT_EQ(recv(s, line, sizeof line, 0), 0);

  // Closed: no longer polled, so an idle pump neither wakes nor spins.
  const std::size_t before = seen_.size();
  // Measured in CPU time, not real time: a loop that polls the closed socket would burn most of
  // the 300 ms, while a blocked wait uses next to nothing.
  const int64_t cpu = ThreadCpuMs();
  EXPECT_FALSE(WaitForMessage(300));
  ProcessMessages();
  EXPECT_LT(ThreadCpuMs() - cpu, 100);
  EXPECT_EQ(seen_.size(), before);
}

TEST_F(SocketsTest, RefusedConnectionIsReportedOnlyAsAConnectEvent) {
  Connected(peers::RefusedPort());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_CONNECT); }));
  EXPECT_EQ(Event(FD_CONNECT)->Error, WSAECONNREFUSED);
  const int64_t cpu = ThreadCpuMs();
  EXPECT_FALSE(WaitForMessage(300));
  ProcessMessages();
  EXPECT_LT(ThreadCpuMs() - cpu, 100);
  // The connect event is the only notification: a failed connection brings neither FD_WRITE nor
  // FD_CLOSE.
  ASSERT_EQ(seen_.size(), 1u);
}

TEST_F(SocketsTest, ResetIsACloseWithErrorAndNeverRaisesSigpipe) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);  // a raised SIGPIPE would end this test
  peers::TScriptedServer server([](peers::TConnection& c) {
    // The server resets only after it has read "go", so FD_READ for these bytes is seen before the
    // connection breaks.
    c.Send("half a li");
    c.ReadLine();
    c.Reset();
  });
  const SOCKET s = Connected(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_READ); }));
  ASSERT_EQ(send(s, "go\n", 3, 0), 3);
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_CLOSE); }));
  EXPECT_EQ(Event(FD_CLOSE)->Error, WSAECONNRESET);
  char buffer[64];
  // Whatever arrived before the reset may still be read; then the error.
  int n = recv(s, buffer, sizeof buffer, 0);
  if (n > 0) n = recv(s, buffer, sizeof buffer, 0);
  EXPECT_EQ(n, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  // Repeated because the first failure may only hand over the reset. Writes to a socket already
  // known to be broken are the ones that raise SIGPIPE on a POSIX system unless it is suppressed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(s, "more\n", 5, 0), SOCKET_ERROR);
  EXPECT_EQ(send(s, "more\n", 5, MSG_GATHER), SOCKET_ERROR);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(SocketsTest, GatheredBytesArriveInOrderInWritesOfAtMost64KiB) {
  std::promise<std::string> received;
  peers::TScriptedServer server([&](peers::TConnection& c) {
    std::string all;
    while (std::optional<std::string> line = c.ReadLine()) {
      if (*line == "END\r\n") break;
      all += *line;
    }
    received.set_value(all);
    c.Send("OK\r\n");
  });
  const SOCKET s = Connected(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_WRITE); }));

  std::string expected;
  // Each line is 78 to 81 bytes long, depending on its number, which makes 241,890 bytes in all.
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(70, 'x') + "\r\n";
    expected += line;
    int sent = 0;
    // A send may take only part of the line, so the loop goes on from the bytes already accepted.
    // When none fit, 50 ms of pumping gives the socket time to drain before the same rest is
    // offered again.
    while (sent < static_cast<int>(line.size())) {
      const int n = send(s, line.data() + sent, static_cast<int>(line.size()) - sent, MSG_GATHER);
      if (n == SOCKET_ERROR) {
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        PumpUntil([] { return false; }, 50);
        continue;
      }
      sent += n;
    }
    EXPECT_LE(PendingSendBytes(s), SendGatherLimit);
  }
  // About 240 KB went through a buffer of 64 KiB.
  ASSERT_EQ(send(s, "END\r\n", 5, MSG_GATHER), 5);
  // The five bytes were accepted but are still held back, so the server cannot have seen "END"
  // yet.
  EXPECT_GT(PendingSendBytes(s), 0u);
  // A receive flushes what is gathered first.
  char buffer[16];
  const int n = recv(s, buffer, sizeof buffer, 0);
  // The answer may even be there already.
  EXPECT_TRUE(n == SOCKET_ERROR || std::string(buffer, std::max(n, 0)) == "OK\r\n") << n;
  // FlushSocket is asked only once nothing is pending, so the bytes must leave through the recv
  // above or through the pump itself.
  ASSERT_TRUE(PumpUntil([&] { return PendingSendBytes(s) == 0 && FlushSocket(s) == 0; }));
  auto result = received.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(BoundMs)), std::future_status::ready);
  EXPECT_EQ(result.get(), expected);
}

TEST_F(SocketsTest, SendWouldBlockUntilThePeerReadsThenWriteEventFollows) {
  std::promise<void> drain;
  peers::TScriptedServer server([&](peers::TConnection& c) {
    // Until drain is set the server reads nothing, so the buffers between the two ends fill up and
    // send has to refuse.
    drain.get_future().wait();
    c.DrainUntilClosed();
  });
  const SOCKET s = Connected(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_WRITE); }));
  const std::string block(65536, 'z');
  int64_t total = 0;
  bool blocked = false;
  // At most 4096 blocks of 64 KiB, 256 MiB in all, so a send that never refuses fails the test
  // instead of running on.
  for (int i = 0; i < 4096 && !blocked; ++i) {
    const int n = send(s, block.data(), static_cast<int>(block.size()), 0);
    if (n == SOCKET_ERROR) {
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      blocked = true;
    } else {
      total += n;
    }
  }
  ASSERT_TRUE(blocked) << total;
  // Blocking alone brings no event. The second FD_WRITE comes when there is room again, after the
  // server starts to read.
  EXPECT_EQ(CountEvents(FD_WRITE), 1);
  drain.set_value();
  ASSERT_TRUE(PumpUntil([&] { return CountEvents(FD_WRITE) == 2; }));
  EXPECT_GT(send(s, block.data(), static_cast<int>(block.size()), 0), 0);
}

TEST_F(SocketsTest, FlushAfterTheConnectionDiedReportsTheFailure) {
  peers::TScriptedServer server([](peers::TConnection& c) { c.Reset(); });
  const SOCKET s = Connected(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_CLOSE); }));
  // Gathering may still take bytes the socket cannot deliver; the flush says so.
  const int n = send(s, "QUIT\r\n", 6, MSG_GATHER);
  // Both outcomes are allowed: the send fails itself, or it only gathers the bytes and the flush
  // fails. Either way the last error must name a real failure and not ask for another try.
  if (n != SOCKET_ERROR) {
    EXPECT_EQ(FlushSocket(s), SOCKET_ERROR);
  }
  EXPECT_NE(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_NE(WSAGetLastError(), 0);
}

TEST_F(SocketsTest, ClosedHandlesAreNeverReused) {
  // POSIX hands out the lowest free descriptor, so a raw number would come back at once. With a
  // new handle each time, a stale one gets WSAENOTSOCK and cannot reach somebody else's
  // connection.
  const SOCKET a = socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  ASSERT_NE(a, INVALID_SOCKET);
  EXPECT_EQ(closesocket(a), 0);
  const SOCKET b = socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  sockets_.push_back(b);
  EXPECT_NE(a, b);
  char c;
  EXPECT_EQ(recv(a, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(closesocket(a), SOCKET_ERROR);
}

TEST_F(SocketsTest, AnOrderlyCloseIsReportedOnlyOnceEverythingBeforeItWasRead) {
  std::promise<void> closed;
  peers::TScriptedServer server([&](peers::TConnection& c) {
    c.Send("first\r\nsecond\r\n");
    c.Close();
    closed.set_value();
  });
  const SOCKET s = Connected(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_READ); }));
  // Waits until the server has really closed; only then does the missing FD_CLOSE below say
  // something.
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::milliseconds(BoundMs)), std::future_status::ready);
  char line[64];
  // 7 is "first" with its CR LF, and the 8 further down is "second" with the same two bytes.
  ASSERT_EQ(RecvLine(s, line, sizeof line), 7);
  ProcessMessages();
  EXPECT_FALSE(HasEvent(FD_CLOSE));  // "second" is still unread
  ASSERT_EQ(RecvLine(s, line, sizeof line), 8);
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_CLOSE); }));
  EXPECT_EQ(Event(FD_CLOSE)->Error, 0);
  EXPECT_EQ(CountEvents(FD_CLOSE), 1);
  EXPECT_EQ(recv(s, line, sizeof line, 0), 0);
}

namespace {

// For literals the test knows to be valid; a text that does not parse is recorded as a failure,
// but the call still returns.
TNetAddress Address(const char* text) {
  TNetAddress address;
  EXPECT_TRUE(ParseAddress(text, address)) << text;
  return address;
}

}  // namespace

TEST(SocketsAddress, AddressesOfBothFamiliesReadAndShowInTheirUsualForms) {
  struct TCase {
    const char* Text;
    uint8_t Length;     // 0: not an address
    const char* Shown;  // its usual form
  } cases[] = {
      {"127.0.0.1", 4, "127.0.0.1"},
      {"010.000.1.2", 4, "10.0.1.2"},
      {"::1", 16, "::1"},
      {"2001:db8::1", 16, "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", 16, "2001:db8::1"},
      {"::ffff:192.0.2.1", 16, "::ffff:192.0.2.1"},
      {"fe80::1:2", 16, "fe80::1:2"},
      {"[2001:db8::1]", 0, nullptr},
      {"2001:db8::1%eth0", 0, nullptr},
      {"2001:db8:::1", 0, nullptr},
      {"1.2.3", 0, nullptr},
      {"localhost", 0, nullptr},
      {"", 0, nullptr},
  };
  // Text that parses is also shown again, so leading zeros go and a long IPv6 form is shortened.
  // Brackets and a zone such as %eth0 are not part of an address and are refused.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TNetAddress address;
    ASSERT_EQ(ParseAddress(c.Text, address), c.Length != 0);
    if (!c.Length) continue;
    EXPECT_EQ(address.Length, c.Length);
    EXPECT_EQ(AddressText(address), c.Shown);
  }
  // An address that was never filled in shows as empty text, and an error number without a text of
  // its own shows as the number.
  EXPECT_EQ(AddressText(TNetAddress()), "");
  EXPECT_EQ(WSAErrorText(WSAECONNREFUSED), "connection refused");
  EXPECT_EQ(WSAErrorText(WSAENETUNREACH), "network unreachable");
  EXPECT_EQ(WSAErrorText(12345), "error 12345");
}

TEST_F(SocketsTest, LiteralAddressesOfBothFamiliesAnswerAsThemselves) {
  auto v6 = std::make_shared<THostEntry>();
  auto v4 = std::make_shared<THostEntry>();
  ASSERT_NE(WSAAsyncGetHostByName(window_.Handle(), WM_HOST, "::1", v6), 0u);
  ASSERT_NE(WSAAsyncGetHostByName(window_.Handle(), WM_HOST, "127.0.0.1", v4), 0u);
  ASSERT_TRUE(PumpUntil([&] { return seen_.size() == 2; }));
  for (const TSeen& s : seen_) EXPECT_EQ(s.Error, 0);
  // Exactly one entry each: unlike "localhost", a literal must not bring in an address of the
  // other family.
  ASSERT_EQ(v6->Addresses.size(), 1u);
  EXPECT_EQ(AddressText(v6->Addresses[0]), "::1");
  EXPECT_EQ(v6->Addresses[0].Length, 16);
  ASSERT_EQ(v4->Addresses.size(), 1u);
  EXPECT_EQ(AddressText(v4->Addresses[0]), "127.0.0.1");
  EXPECT_EQ(v4->Addresses[0].Length, 4);
}

TEST_F(SocketsTest, AnIpv6SocketConnectsCarriesBytesAndReportsARefusal) {
  if (!peers::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  std::promise<std::string> quit;
  peers::TScriptedServer server(
      [&](peers::TConnection& c) {
        c.Send("+OK v6\r\n");
        // Sets the promise even when the connection ends without a line, so the get() below cannot
        // wait forever.
        quit.set_value(c.ReadLine().value_or(""));
      },
      true, 16, peers::TLoopback::V6);
  ASSERT_NE(server.Port(), 0);
  const TNetAddress loopback = Address("::1");
  const SOCKET s = SocketFor(loopback);
  ASSERT_NE(s, INVALID_SOCKET);
  sockets_.push_back(s);
  ASSERT_EQ(WSAAsyncSelect(s, window_.Handle(), WM_SOCKET, AllEvents), 0);
  // This form of connect takes the port apart from the address, already in network order.
  EXPECT_EQ(connect(s, loopback, HostToNetwork16(server.Port())), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_CONNECT); }));
  EXPECT_EQ(Event(FD_CONNECT)->Error, 0);
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_READ); }));
  char line[32];
  ASSERT_EQ(RecvLine(s, line, sizeof line), 8);
  EXPECT_EQ(std::string(line, 8), "+OK v6\r\n");
  ASSERT_EQ(send(s, "QUIT\r\n", 6, 0), 6);
  EXPECT_EQ(quit.get_future().get(), "QUIT\r\n");

  // A closed port: refused, as over IPv4, as a connect event.
  seen_.clear();
  const SOCKET refused = SocketFor(loopback);
  sockets_.push_back(refused);
  ASSERT_EQ(WSAAsyncSelect(refused, window_.Handle(), WM_SOCKET, AllEvents), 0);
  EXPECT_EQ(connect(refused, loopback, HostToNetwork16(peers::RefusedPort(peers::TLoopback::V6))), SOCKET_ERROR);
  ASSERT_TRUE(PumpUntil([&] { return HasEvent(FD_CONNECT); }));
  EXPECT_EQ(Event(FD_CONNECT)->Error, WSAECONNREFUSED);

  // A socket takes addresses of its own family only.
  const SOCKET v4 = SocketFor(Address("127.0.0.1"));
  sockets_.push_back(v4);
  // The mismatch is reported by the call itself, with no connect event to wait for.
  EXPECT_EQ(connect(v4, loopback, HostToNetwork16(server.Port())), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  // An empty address belongs to no family, so no socket can be made for it.
  EXPECT_EQ(SocketFor(TNetAddress()), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}
