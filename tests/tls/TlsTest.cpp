// TLS on the socket layer against real TLS servers on loopback with a
// private certificate authority.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/messages/Messages.h"
#include "platform/sockets/Sockets.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Threads.h"
#include "tests/fixtures/TempDir.h"
#include "tests/peers/Bound.h"
#include "tests/peers/Peers.h"
#include "tests/peers/TlsPeers.h"

using namespace platform;
using peers::TServerCert;
using peers::TTestCa;
using peers::TTlsServer;

namespace {

using peers::ThreadCpuMs;

constexpr uint32_t WM_SOCKET = WM_USER + 3;
constexpr long AllEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;
// A limit in milliseconds for waits that should succeed: PumpUntil returns as soon as its
// condition holds, so a passing test does not spend the 20 seconds.
constexpr int BoundMs = 20000;

// One socket message, unpacked: event and error come from its LPARAM, the socket from its WPARAM.
struct TSeen {
  uint16_t Low;
  uint16_t Error;
  WPARAM Socket;
};

// Client sockets run in message mode on the test's thread. Their events pile up in seen_ in order
// of arrival, and a test pumps until Count or Event shows what it waits for. Nothing is taken out
// on reading, so a test that moves on to another connection clears seen_ itself.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TTestCa::Get().Ready()) << TTestCa::Get().Log();
    TWSAData data;
    ASSERT_EQ(WSAStartup(MakeWord(1, 1), data), 0);
  }
  void TearDown() override {
    // Sockets go before WSACleanup ends the socket layer. A test that closes its own socket must
    // also clear sockets_, or the handle would be closed a second time here.
    for (SOCKET s : sockets_) closesocket(s);
    WSACleanup();
  }

  static TTlsSettings Trusting(std::string name = "127.0.0.1") { return {std::move(name), TTestCa::Get().CaFile()}; }

  SOCKET Selected() {
    const SOCKET s = socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
    // Noted at once, so that TearDown closes the socket even when a failed assertion leaves the
    // test early.
    sockets_.push_back(s);
    EXPECT_EQ(WSAAsyncSelect(s, window_.Handle(), WM_SOCKET, AllEvents), 0);
    return s;
  }
  static void Connect(SOCKET s, uint16_t port) {
    TSockAddrIn address;
    address.Port = HostToNetwork16(port);
    address.Address = inet_addr("127.0.0.1");
    // In message mode connect cannot finish in the call: it reports WSAEWOULDBLOCK and the outcome
    // comes later as FD_CONNECT. A blocking socket must therefore not go through this helper.
    EXPECT_EQ(connect(s, address), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
  // Implicit TLS to port: the socket, its connect event not yet seen.
  SOCKET ConnectTls(uint16_t port, const TTlsSettings& tls) {
    const SOCKET s = Selected();
    // Has to come before the connect; on a connected socket the call is refused with WSAEISCONN.
    EXPECT_EQ(WSASetTlsOnConnect(s, tls), 0);
    Connect(s, port);
    return s;
  }

  template <class TPred>
  bool PumpUntil(TPred pred, int boundMs = BoundMs) {
    // Messages are handled before the condition is tested, and the time is looked at last, so news
    // already queued counts even when the bound has run out. The condition is called again on each
    // pass and may do work of its own.
    const int64_t end = clock::SteadyMs() + boundMs;
    for (;;) {
      ProcessMessages();
      if (pred()) return true;
      if (clock::SteadyMs() >= end) return false;
      WaitForMessage(100);
    }
  }
  int Count(long event) const {
    int count = 0;
    for (const TSeen& s : seen_) count += s.Low == event;
    return count;
  }
  // Gives the earliest match, or null. The pointer leads into seen_, so it must not be kept across
  // a pump or a clear, which can move or remove the entries.
  const TSeen* Event(long event) const {
    for (const TSeen& s : seen_)
      if (s.Low == event) return &s;
    return nullptr;
  }
  // An idle pump neither wakes for the socket nor spins.
  void ExpectQuietFor(int ms) {
    // The condition never holds, so the pump lasts the full time. Over 300 ms a spinning loop
    // would use close to 300 ms of CPU, well past the limit of 100, while waits of 100 ms wake it
    // just a few times.
    const std::size_t before = seen_.size();
    const int64_t cpu = ThreadCpuMs();
    PumpUntil([] { return false; }, ms);
    EXPECT_LT(ThreadCpuMs() - cpu, 100);
    EXPECT_EQ(seen_.size(), before);
  }
  std::string Received(SOCKET s, int length) {
    std::string buffer(length, '\0');
    // One receive, which may bring fewer bytes than asked for. An error and an end of stream both
    // give an empty string; tests that must tell them apart call recv themselves.
    const int n = recv(s, buffer.data(), length, 0);
    return n > 0 ? buffer.substr(0, n) : std::string();
  }
  std::string Line(SOCKET s) {
    char line[256];
    const int n = RecvLine(s, line, sizeof line);
    return n > 0 ? std::string(line, n) : std::string();
  }

  std::vector<TSeen> seen_;
  SOCKET only_ = 0;  // 0: every socket's events
  // Declared after seen_ and only_, which its handler uses: members are destroyed in reverse
  // order, so the window goes first.
  TWindow window_{[this](uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
    // A table's earlier sockets may still have news queued.
    if (msg == WM_SOCKET && (!only_ || w == only_)) seen_.push_back({WSAGetReplyLow(l), WSAGetReplyError(l), w});
    return 0;
  }};
  std::vector<SOCKET> sockets_;
};

std::string RandomBytes(std::size_t size, unsigned seed) {
  // The fixed seed makes the same bytes on each run, so a failure can be repeated. Values of all
  // kinds occur, zero and line ends among them.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

}  // namespace

TEST_F(TlsTest, ImplicitTlsCarriesSeveralMiBBothWaysByteForByteWithReadsDrivenByReadEvents) {
  TTlsServer server(TTlsServer::TMode::Echo);
  ASSERT_TRUE(server.Running());
  const SOCKET s = ConnectTls(server.Port(), Trusting());
  ASSERT_TRUE(PumpUntil([&] { return Event(FD_CONNECT); }));
  ASSERT_EQ(Event(FD_CONNECT)->Error, 0) << WSATlsDescription(s);
  const std::string description = WSATlsDescription(s);
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means
  // "begins with".
  EXPECT_EQ(description.rfind("TLS 1.3 (TLS_", 0), 0u) << description;
  EXPECT_NE(description.find("), certificate of 127.0.0.1 verified"), std::string::npos) << description;
  ASSERT_TRUE(PumpUntil([&] { return Event(FD_WRITE); }));

  // Half in large sends, half gathered line by line and flushed.
  const std::string payload = RandomBytes(6 << 20, 7);
  // 6 << 20 is 6291456 bytes, so half is 3145728: 48 sends of 65536 if each is taken whole, then
  // pieces of 77 with a last one of 47.
  const std::size_t half = payload.size() / 2;
  std::string echoed;
  std::size_t sent = 0;
  int reads = 0;
  std::vector<char> buffer(65536);
  const int64_t end = clock::SteadyMs() + 60000;
  while (echoed.size() < payload.size() && clock::SteadyMs() < end) {
    while (sent < payload.size()) {
      const bool gather = sent >= half;
      const std::size_t chunk = std::min<std::size_t>(payload.size() - sent, gather ? 77 : 65536);
      const int n = send(s, payload.data() + sent, static_cast<int>(chunk), gather ? MSG_GATHER : 0);
      // A full send side ends the inner loop so that the echo can be read. Sending on without
      // reading could leave both ends stuck with full buffers.
      if (n == SOCKET_ERROR) {
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        break;
      }
      // A send may take less than the chunk; the next one goes on from the first byte not taken.
      sent += static_cast<std::size_t>(n);
    }
    // Gathered bytes can remain after the last send has accepted them. The flush is tried again on
    // each round until nothing is pending, or the tail would never come back as echo.
    if (sent == payload.size() && PendingSendBytes(s) > 0 && FlushSocket(s) == SOCKET_ERROR) {
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    // One receive per read event: bytes left behind bring the next event.
    const int readEvents = Count(FD_READ);
    // reads counts receives made and readEvents the events seen, so the difference is the number
    // of receives now due.
    for (; reads < readEvents; ++reads) {
      const int n = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n > 0) {
        echoed.append(buffer.data(), static_cast<std::size_t>(n));
      } else {
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      }
    }
    // The 200 ms limit brings the loop round to try sending and flushing again even if no new
    // event comes.
    if (echoed.size() < payload.size()) PumpUntil([&] { return Count(FD_READ) > reads || Count(FD_WRITE) > 1; }, 200);
  }
  EXPECT_EQ(PendingSendBytes(s), 0u);
  ASSERT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);
  EXPECT_EQ(Count(FD_CONNECT), 1);
  EXPECT_EQ(Count(FD_CLOSE), 0);
}

TEST_F(TlsTest, StartTlsOnAPlainDialogueKeepsNoPlainByteAndTalksThroughTls) {
  TTlsServer server(TTlsServer::TMode::StartTls);
  ASSERT_TRUE(server.Running());
  const SOCKET s = Selected();
  Connect(s, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return Count(FD_READ) == 1; }));
  EXPECT_EQ(Event(FD_CONNECT)->Error, 0);
  EXPECT_EQ(WSATlsDescription(s), "");
  EXPECT_EQ(Line(s), "220 ready\r\n");
  ASSERT_EQ(send(s, "STARTTLS\r\n", 10, 0), 10);
  ASSERT_TRUE(PumpUntil([&] { return Count(FD_READ) == 2; }));
  EXPECT_EQ(Line(s), "220 go ahead\r\n");

  // The plain connection has already left an FD_CONNECT here. Without the clear, the wait below
  // would find that one and not the event that reports the end of the TLS handshake.
  seen_.clear();
  ASSERT_EQ(WSAStartTls(s, Trusting()), 0);
  ASSERT_TRUE(PumpUntil([&] { return Event(FD_CONNECT); }));
  EXPECT_EQ(Event(FD_CONNECT)->Error, 0) << WSATlsDescription(s);
  EXPECT_NE(WSATlsDescription(s).find("certificate of 127.0.0.1 verified"), std::string::npos);
  // TLS can be started once on a connection; a second start is refused and the session goes on
  // working, as the dialogue below shows.
  EXPECT_EQ(WSAStartTls(s, Trusting()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEISCONN);

  // The plain line sent along with the go-ahead never shows up.
  const int before = Count(FD_READ);
  ASSERT_EQ(send(s, "hello\r\n", 7, MSG_GATHER), 7);
  ASSERT_EQ(FlushSocket(s), 0);
  ASSERT_TRUE(PumpUntil([&] {
    return Count(FD_READ) > before && PendingSendBytes(s) == 0 && WSATlsDescription(s).size() > 0;
  }));
  std::string reply;
  // The condition itself reads: each pass adds what has come, and an empty result adds nothing. A
  // leaked plain line would stand in front of the answer and break the exact comparison below.
  ASSERT_TRUE(PumpUntil([&] {
    reply += Line(s);
    return reply.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(reply, "got hello\r\n");
}

TEST_F(TlsTest, AReadEventCountsWhatTlsHoldsAndHalfARecordIsNoEndOfStream) {
  TTlsServer server(TTlsServer::TMode::Records);
  ASSERT_TRUE(server.Running());
  const SOCKET s = ConnectTls(server.Port(), Trusting());
  ASSERT_TRUE(PumpUntil([&] { return Count(FD_READ) == 1; }));
  ASSERT_EQ(Event(FD_CONNECT)->Error, 0) << WSATlsDescription(s);
  // One record of 16000 bytes: a part read leaves the rest inside TLS,
  // where no poll sees it, and the read event comes again all the same.
  EXPECT_EQ(Received(s, 5000), std::string(5000, 'a'));
  // 5000 of the 16000 bytes are taken, so the second event must come for the 11000 left, with
  // nothing new from the server.
  ASSERT_TRUE(PumpUntil([&] { return Count(FD_READ) == 2; }));
  EXPECT_EQ(Received(s, 16000), std::string(11000, 'a'));
  ASSERT_EQ(send(s, "next\n", 5, 0), 5);

  // Half of the next record has come: nothing to read, no close, no spin.
  ASSERT_EQ(server.ReadLine(), "HALF");
  ExpectQuietFor(300);
  // A receive of no bytes gives 0 here though the stream is open. The one-byte receive after it
  // tells the cases apart: WSAEWOULDBLOCK means no data yet, while 0 would mean the end.
  EXPECT_EQ(recv(s, nullptr, 0, 0), 0);
  char c;
  EXPECT_EQ(recv(s, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(Count(FD_CLOSE), 0);

  ASSERT_EQ(send(s, "more\n", 5, 0), 5);
  ASSERT_TRUE(PumpUntil([&] { return Count(FD_READ) == 3; }));
  EXPECT_EQ(Received(s, 2000), std::string(1000, 'b'));
  ASSERT_TRUE(PumpUntil([&] { return Event(FD_CLOSE); }));
  EXPECT_EQ(Event(FD_CLOSE)->Error, 0);
  // An orderly end: the close event carries no error and the receive gives 0.
  EXPECT_EQ(recv(s, &c, 1, 0), 0);
}

TEST_F(TlsTest, TheCertificateIsAlwaysVerifiedAndAFailureSaysWhy) {
  // Each row pairs a server certificate with the name the client asks for. Two rows turn on the
  // form of an address: "0:0:0:0:0:0:0:1" is "::1" written out, so both must match the same
  // certificate entry.
  struct TCase {
    TServerCert Cert;
    const char* Name;
    bool WithCa;
    const char* Text;  // nullptr: verified
  } cases[] = {
      {TServerCert::OtherName, "other.example", true, nullptr},
      {TServerCert::OtherCa, "127.0.0.1", true, "certificate verify failed (unable to get local issuer certificate)"},
      {TServerCert::Loopback, "127.0.0.1", false, "certificate verify failed (unable to get local issuer certificate)"},
      {TServerCert::OtherName, "127.0.0.1", true, "certificate verify failed (IP address mismatch)"},
      {TServerCert::Loopback, "other.example", true, "certificate verify failed (hostname mismatch)"},
      {TServerCert::Loopback, "127.0.0.2", true, "certificate verify failed (IP address mismatch)"},
      {TServerCert::Expired, "127.0.0.1", true, "certificate verify failed (certificate has expired)"},
      {TServerCert::SelfSigned, "127.0.0.1", true, "certificate verify failed (self-signed certificate)"},
      // A name only in the subject's CN names nothing.
      {TServerCert::CnOnly, "cn-only.example", true, "certificate verify failed (hostname mismatch)"},
      // An IPv6 address counts in an IP entry, as an IPv4 one does.
      {TServerCert::Loopback, "::1", true, nullptr},
      {TServerCert::Loopback, "0:0:0:0:0:0:0:1", true, nullptr},
      {TServerCert::Loopback, "::2", true, "certificate verify failed (IP address mismatch)"},
      {TServerCert::OtherName, "::1", true, "certificate verify failed (IP address mismatch)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(static_cast<int>(c.Cert)));
    seen_.clear();
    TTlsServer server(TTlsServer::TMode::Echo, c.Cert);
    ASSERT_TRUE(server.Running());
    const SOCKET s = ConnectTls(server.Port(), {c.Name, c.WithCa ? TTestCa::Get().CaFile() : ""});
    // Sockets of earlier rows stay open until TearDown and may still report. The filter is set
    // before the pump, so their events do not count for this row.
    only_ = s;
    ASSERT_TRUE(PumpUntil([&] { return Event(FD_CONNECT); }));
    if (!c.Text) {
      EXPECT_EQ(Event(FD_CONNECT)->Error, 0);
      EXPECT_NE(WSATlsDescription(s).find(std::string("certificate of ") + c.Name + " verified"), std::string::npos)
          << WSATlsDescription(s);
      continue;
    }
    EXPECT_EQ(Event(FD_CONNECT)->Error, WSAECONNABORTED);
    EXPECT_EQ(WSATlsDescription(s), c.Text);
    ExpectQuietFor(100);
    // The failed connect is the whole story: no close or read event may follow it, and the socket
    // then neither receives nor sends.
    EXPECT_EQ(seen_.size(), 1u);
    char byte;
    EXPECT_EQ(recv(s, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);
  }
}

TEST_F(TlsTest, APeerThatSpeaksPlainTextClosesOrAlertsFailsTheHandshakeWithAClearText) {
  // A greeting arrives where the client expects a TLS record. The server then holds the connection
  // open, so the failure must come from the text itself and not from a close.
  peers::TScriptedServer plain([](peers::TConnection& c) {
    c.Send("220 plain.example ESMTP ready\r\n");
    c.WaitForStop();
  });
  TTlsServer closing(TTlsServer::TMode::CloseInHandshake);
  TTlsServer alerting(TTlsServer::TMode::Alert);
  ASSERT_TRUE(closing.Running());
  ASSERT_TRUE(alerting.Running());
  peers::TTempDir dir;
  // A file that exists but holds no certificate must fail like a missing one, hence the two rows
  // with the same start of text.
  dir.Write("not-a-ca.pem", "no certificate here\n");
  struct TCase {
    uint16_t Port;
    TTlsSettings Tls;
    std::string Text;  // the description starts with it
  } cases[] = {
      {plain.Port(), Trusting(), "wrong version number"},
      {closing.Port(), Trusting(), "connection closed during the handshake"},
      {alerting.Port(), Trusting(), "tlsv1 alert access denied"},
      {closing.Port(), {"127.0.0.1", dir / "not-a-ca.pem"}, "CA file not read ("},
      {closing.Port(), {"127.0.0.1", dir / "missing.pem"}, "CA file not read ("},
      {closing.Port(), {"", TTestCa::Get().CaFile()}, "no name to verify the server's certificate against"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    seen_.clear();
    const SOCKET s = ConnectTls(c.Port, c.Tls);
    only_ = s;
    ASSERT_TRUE(PumpUntil([&] { return Event(FD_CONNECT); }));
    EXPECT_EQ(Event(FD_CONNECT)->Error, WSAECONNABORTED);
    // Just the start is compared, because the CA rows go on with a reason in brackets that the
    // table leaves open.
    EXPECT_EQ(WSATlsDescription(s).rfind(c.Text, 0), 0u) << WSATlsDescription(s);
    ExpectQuietFor(100);
  }
}

TEST_F(TlsTest, TlsOneDotTwoIsTheLeastVersionAndTheDescriptionNamesIt) {
  TTlsServer twelve(TTlsServer::TMode::Echo, TServerCert::Loopback, TTlsServer::TVersion::UpTo12);
  TTlsServer eleven(TTlsServer::TMode::Echo, TServerCert::Loopback, TTlsServer::TVersion::Only11);
  ASSERT_TRUE(twelve.Running());
  ASSERT_TRUE(eleven.Running());
  SOCKET s = ConnectTls(twelve.Port(), Trusting());
  only_ = s;
  ASSERT_TRUE(PumpUntil([&] { return Event(FD_CONNECT); }));
  EXPECT_EQ(Event(FD_CONNECT)->Error, 0);
  const std::string description = WSATlsDescription(s);
  EXPECT_EQ(description.rfind("TLS 1.2 (", 0), 0u) << description;
  EXPECT_NE(description.find("), certificate of 127.0.0.1 verified"), std::string::npos) << description;

  seen_.clear();
  s = ConnectTls(eleven.Port(), Trusting());
  only_ = s;
  ASSERT_TRUE(PumpUntil([&] { return Event(FD_CONNECT); }));
  EXPECT_EQ(Event(FD_CONNECT)->Error, WSAECONNABORTED);
  // The server would take TLS 1.1; the client offers nothing below 1.2.
  EXPECT_EQ(WSATlsDescription(s), "tlsv1 alert protocol version");
}

TEST_F(TlsTest, AStalledHandshakeWaitsWithoutSpinningUntilTheCallerGivesUp) {
  peers::TScriptedServer stalling([](peers::TConnection& c) { c.WaitForStop(); });
  const SOCKET s = ConnectTls(stalling.Port(), Trusting());
  // The server accepts and says nothing, so for a full second there must be no event and hardly
  // any CPU use.
  ExpectQuietFor(1000);
  EXPECT_EQ(Count(FD_CONNECT), 0);
  EXPECT_EQ(WSATlsDescription(s), "TLS handshake not finished");
  char byte;
  EXPECT_EQ(recv(s, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  // Even a gathered send is refused before TLS stands, so no byte can be stored for later. A
  // receive merely reports that nothing has come yet.
  EXPECT_EQ(send(s, "x", 1, MSG_GATHER), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  // The caller's wait ran out: closing ends the handshake at once.
  const int64_t start = clock::SteadyMs();
  EXPECT_EQ(closesocket(s), 0);
  // The socket is closed already; TearDown must not close it again.
  sockets_.clear();
  EXPECT_LT(clock::SteadyMs() - start, 1000);
}

TEST_F(TlsTest, AStopRequestEndsAThreadWaitingInAHandshake) {
  peers::TScriptedServer stalling([](peers::TConnection& c) { c.WaitForStop(); });
  std::atomic<bool> waiting{false};
  std::atomic<bool> unwound{false};
  const uint16_t port = stalling.Port();
  HANDLE thread = CreateThread([&]() -> uint32_t {
    TWSAData data;
    WSAStartup(MakeWord(1, 1), data);
    // The thread needs a window of its own, since a window's messages go to the thread that made
    // it.
    TWindow window([](uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
    const SOCKET s = socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    // The loop below has no way out, so this destructor runs only if ending the thread unwinds its
    // stack. The flag is set last and so shows that the socket was closed and the cleanup call
    // made.
    struct TCleanUp {
      SOCKET S;
      std::atomic<bool>& Unwound;
      ~TCleanUp() {
        closesocket(S);
        WSACleanup();
        Unwound = true;
      }
    } cleanUp{s, unwound};
    WSAAsyncSelect(s, window.Handle(), WM_SOCKET, AllEvents);
    WSASetTlsOnConnect(s, Trusting());
    TSockAddrIn address;
    address.Port = HostToNetwork16(port);
    address.Address = inet_addr("127.0.0.1");
    connect(s, address);
    // Set once the connect has begun. The server never answers, so whenever the stop comes after
    // this the handshake is still open.
    waiting = true;
    for (;;) {
      ProcessMessages();
      WaitForMessage(INFINITE);
    }
  });
  ASSERT_NE(thread, nullptr);
  const int64_t end = clock::SteadyMs() + BoundMs;
  while (!waiting && clock::SteadyMs() < end) WaitForSingleObject(thread, 10);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(TerminateThread(thread, 5));
  // The thread must be over before unwound is read, and before the test's locals go, since the
  // thread holds references to them.
  EXPECT_EQ(WaitForSingleObject(thread, BoundMs), WAIT_OBJECT_0);
  EXPECT_TRUE(unwound);
  CloseHandle(thread);
}

TEST_F(TlsTest, TlsCallsRefuseWhatCannotWorkAndABlockingSocketHandshakesInTheCall) {
  TTlsServer server(TTlsServer::TMode::Echo);
  ASSERT_TRUE(server.Running());
  EXPECT_EQ(WSASetTlsOnConnect(INVALID_SOCKET, Trusting()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(WSATlsDescription(INVALID_SOCKET), "");

  const SOCKET idle = Selected();
  // A socket that was never connected has no dialogue to turn into TLS.
  EXPECT_EQ(WSAStartTls(idle, Trusting()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);

  // A plain connection with gathered bytes is at no clean point.
  const SOCKET plain = Selected();
  Connect(plain, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return Event(FD_CONNECT); }));
  EXPECT_EQ(WSASetTlsOnConnect(plain, Trusting()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEISCONN);
  // Four bytes are taken but not flushed. Starting TLS now would leave plain text waiting in the
  // send buffer, so the call is refused and the connection stays plain.
  ASSERT_EQ(send(plain, "EHLO", 4, MSG_GATHER), 4);
  EXPECT_EQ(WSAStartTls(plain, Trusting()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(WSATlsDescription(plain), "");

  // Without WSAAsyncSelect the socket blocks: connect returns once TLS stands.
  const SOCKET blocking = socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  sockets_.push_back(blocking);
  ASSERT_EQ(WSASetTlsOnConnect(blocking, Trusting()), 0);
  TSockAddrIn address;
  address.Port = HostToNetwork16(server.Port());
  address.Address = inet_addr("127.0.0.1");
  // The result comes from the call itself, with no event and no pump: 0 means that the handshake
  // is done and the certificate accepted.
  ASSERT_EQ(connect(blocking, address), 0) << WSATlsDescription(blocking);
  EXPECT_EQ(WSASetTlsOnConnect(blocking, Trusting()), SOCKET_ERROR);
  ASSERT_EQ(send(blocking, "ping\n", 5, 0), 5);
  char line[16];
  ASSERT_EQ(RecvLine(blocking, line, sizeof line), 5);
  EXPECT_EQ(std::string(line, 5), "ping\n");
}

TEST_F(TlsTest, TlsOneDotTwoTakesOnlyForwardSecretAeadSuites) {
  // The certificate has to suit the suite: the ECDHE-RSA rows need an RSA key and the ECDHE-ECDSA
  // rows an ECDSA one. Otherwise a refusal would say nothing about the client's choice of suites.
  struct TCase {
    TServerCert Cert;
    const char* Suites;  // all the server takes
    bool Taken;
  } cases[] = {
      {TServerCert::RsaLoopback, "AES128-SHA", false},                  // no forward secrecy, CBC with SHA-1
      {TServerCert::RsaLoopback, "AES256-GCM-SHA384", false},           // no forward secrecy
      {TServerCert::RsaLoopback, "ECDHE-RSA-AES128-SHA", false},        // CBC with SHA-1
      {TServerCert::RsaLoopback, "ECDHE-RSA-AES256-SHA384", false},     // CBC
      {TServerCert::RsaLoopback, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {TServerCert::Loopback, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {TServerCert::Loopback, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Suites);
    seen_.clear();
    // The server stops at TLS 1.2 because TLS 1.3 has a separate set of suites, and a handshake
    // there would pass the row's suite by.
    TTlsServer server(TTlsServer::TMode::Echo, c.Cert, TTlsServer::TVersion::UpTo12, c.Suites);
    ASSERT_TRUE(server.Running());
    const SOCKET s = ConnectTls(server.Port(), Trusting());
    only_ = s;
    ASSERT_TRUE(PumpUntil([&] { return Event(FD_CONNECT); }));
    const std::string description = WSATlsDescription(s);
    if (c.Taken) {
      EXPECT_EQ(Event(FD_CONNECT)->Error, 0) << description;
      // For the first accepted row the text must begin "TLS 1.2 (ECDHE-RSA-AES128-GCM-SHA256), ".
      EXPECT_EQ(description.rfind(std::string("TLS 1.2 (") + c.Suites + "), ", 0), 0u) << description;
    } else {
      EXPECT_EQ(Event(FD_CONNECT)->Error, WSAECONNABORTED) << description;
      // With no suite in common the server answers with this alert, which proves that the client
      // did not offer the row's suite.
      EXPECT_EQ(description, "sslv3 alert handshake failure");
    }
  }
}

TEST_F(TlsTest, OneStoreServesEverySocketUntilTheCaFileChanges) {
  TTlsServer server(TTlsServer::TMode::Echo);
  ASSERT_TRUE(server.Running());
  peers::TTempDir dir;
  // A copy, because the test edits the file later and other tests use the shared one.
  dir.Write("ca.pem", fixtures::ReadBytes(TTestCa::Get().CaFile()));
  const TTlsSettings tls{"127.0.0.1", dir / "ca.pem"};
  auto handshake = [&] {
    seen_.clear();
    const SOCKET s = ConnectTls(server.Port(), tls);
    only_ = s;
    EXPECT_TRUE(PumpUntil([&] { return Event(FD_CONNECT); }));
    // A failed EXPECT does not leave the lambda, so the event may be missing here; -1 then fails
    // the comparison instead of a null pointer being read.
    EXPECT_EQ(Event(FD_CONNECT) ? Event(FD_CONNECT)->Error : -1, 0) << WSATlsDescription(s);
    closesocket(s);
    sockets_.clear();
  };
  // The counter may already hold loads from earlier tests in this process, so differences are
  // compared.
  const int before = platform::testing::TlsStoreLoads();
  const int64_t cpu = ThreadCpuMs();
  constexpr int Sessions = 30;
  for (int i = 0; i < Sessions; ++i) handshake();
  const int64_t cpuMs = ThreadCpuMs() - cpu;
  // Thirty handshakes with the same settings must read the CA file once between them.
  EXPECT_EQ(platform::testing::TlsStoreLoads() - before, 1);
  std::cout << "CPU of " << Sessions << " handshakes on the client's thread: " << cpuMs << " ms\n";

  // An edited CA file is read again, once.
  dir.Write("ca.pem", fixtures::ReadBytes(TTestCa::Get().CaFile()) + "\n");
  for (int i = 0; i < 3; ++i) handshake();
  EXPECT_EQ(platform::testing::TlsStoreLoads() - before, 2);
}

TEST_F(TlsTest, AFatalAlertWhileAReplyIsAwaitedIsACloseWithItsReason) {
  TTlsServer server(TTlsServer::TMode::Pop3Alert);
  ASSERT_TRUE(server.Running());
  const SOCKET s = ConnectTls(server.Port(), Trusting());
  ASSERT_TRUE(PumpUntil([&] { return Count(FD_READ) == 1; }));
  ASSERT_EQ(Event(FD_CONNECT)->Error, 0) << WSATlsDescription(s);
  EXPECT_EQ(Line(s), "+OK ready\r\n");
  ASSERT_EQ(send(s, "STAT\r\n", 6, 0), 6);
  const int64_t start = clock::SteadyMs();
  ASSERT_TRUE(PumpUntil([&] { return Event(FD_CLOSE); }));
  // Far below the 20 seconds PumpUntil would allow: the alert itself must end the wait, not a
  // timeout.
  EXPECT_LT(clock::SteadyMs() - start, 3000);
  EXPECT_EQ(server.ReadLine(), "ALERT");
  EXPECT_EQ(Event(FD_CLOSE)->Error, WSAECONNABORTED);
  EXPECT_EQ(WSATlsDescription(s), "sslv3 alert bad record mac");
  char byte;
  // The receive has to fail and not give 0, which would pass for an orderly end and hide that the
  // reply was cut off.
  EXPECT_EQ(recv(s, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNABORTED);
  ExpectQuietFor(200);
}
