// The end of a session hands over what its body gathered: bytes the socket
// could not take yet at the close are sent (within NETTIMEOUT), not dropped.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "netferry/network/MailSession.h"
#include "netferry/network/SessionInternal.h"
#include "platform/sockets/Sockets.h"
#include "tests/peers/Peers.h"
#include "tests/sessions/SessionFixture.h"

namespace {

class CloseFlushTest : public SessionTest {};

TEST_F(CloseFlushTest, BytesGatheredWhenTheBodyEndsReachTheServer) {
  std::promise<void> filled;
  std::future<void> filledFuture = filled.get_future();
  std::atomic<int64_t> received{0};
  std::promise<void> drained;
  std::future<void> drainedFuture = drained.get_future();
  peers::TScriptedServer server([&](peers::TConnection& c) {
    c.Send("220 ready\r\n");
    // Reads nothing until the body has filled every buffer on the way.
    if (filledFuture.wait_for(std::chrono::milliseconds(TestBoundMs)) != std::future_status::ready) return;
    while (auto line = c.ReadLine()) received += static_cast<int64_t>(line->size());
    drained.set_value();
  });
  peers::TServicesFile services(server.Port(), 0);
  Configure(true, "127.0.0.1", 10);
  int64_t taken = 0;
  bool full = false;
  int64_t pendingAtEnd = 0;

  ASSERT_TRUE(Run(true, [&](TMailSession& s) {
    ReadReply(s);
    // Lines gathered until the socket takes no more: the kernel's buffers
    // are full and the last gathered bytes wait in the layer.
    // 1 KiB lines fill the 64 KiB gathering exactly, so what it takes is whole lines.
    const std::string line(1022, 'x');
    const std::string text = line + "\r\n";
    for (int i = 0; i < 200000 && !full; ++i) {
      const int n =
          platform::send(s.Connection().Socket, text.data(), static_cast<int>(text.size()), platform::MSG_GATHER);
      if (n > 0) taken += n;
      full = n == platform::SOCKET_ERROR && platform::WSAGetLastError() == platform::WSAEWOULDBLOCK;
    }
    pendingAtEnd = static_cast<int64_t>(platform::PendingSendBytes(s.Connection().Socket));
    filled.set_value();
  }));

  ASSERT_TRUE(full);
  EXPECT_GT(pendingAtEnd, 0);
  EXPECT_FALSE(session->Aborted());
  // The server reads to the end of the stream: what the close handed over.
  ASSERT_EQ(drainedFuture.wait_for(std::chrono::milliseconds(TestBoundMs)), std::future_status::ready);
  EXPECT_EQ(received.load(), taken);
}

}  // namespace
