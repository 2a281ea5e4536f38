// HTTPS requests under the socket layer's TLS rules, against real TLS
// servers on loopback with the tests' private authority: every
// certificate the mail servers' check refuses is refused here too, an
// address that is not https never goes out, and a server that says
// nothing ends the request at its time bound or at a stop request.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/http/Https.h"
#include "tests/peers/Bound.h"
#include "tests/peers/Peers.h"
#include "tests/peers/TlsPeers.h"

using peers::TServerCert;
using peers::TTestCa;
using peers::TTlsServer;
namespace http = platform::http;

namespace {

http::TRequest To(uint16_t port, std::string ca = TTestCa::Get().CaFile()) {
  http::TRequest request;
  request.Url = "https://127.0.0.1:" + std::to_string(port) + "/token";
  request.Fields = {{"grant_type", "refresh_token"}, {"refresh_token", "secret-refresh-token"}};
  request.CaFile = std::move(ca);
  request.TimeoutMs = 20000;
  return request;
}

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Https, OnlyACertificateTheMailServersCheckWouldPassGetsTheRequest) {
  ASSERT_TRUE(TTestCa::Get().Ready()) << TTestCa::Get().Log();
  const struct {
    TServerCert Cert;
    bool WithCa;
    std::string Reason;  // part of the failure; empty: the handshake passed
  } cases[] = {
      {TServerCert::Loopback, true, ""},
      {TServerCert::Loopback, false, "unable to get local issuer certificate"},
      {TServerCert::OtherCa, true, "unable to get local issuer certificate"},
      {TServerCert::Expired, true, "certificate has expired"},
      {TServerCert::SelfSigned, true, "self-signed certificate"},
      // The address must be among the certificate's IP entries.
      {TServerCert::OtherName, true, "IP address mismatch"},
      {TServerCert::CnOnly, true, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Cert));
    TTlsServer server(TTlsServer::TMode::Echo, c.Cert);
    ASSERT_TRUE(server.Running());
    const http::TAnswer answer = http::Post(To(server.Port(), c.WithCa ? TTestCa::Get().CaFile() : ""));
    EXPECT_FALSE(answer.Answered);  // an echo is no HTTP answer
    if (c.Reason.empty()) {
      EXPECT_FALSE(Holds(answer.Failure, "certificate")) << answer.Failure;
      EXPECT_FALSE(Holds(answer.Failure, "SSL")) << answer.Failure;
    } else {
      EXPECT_TRUE(Holds(answer.Failure, c.Reason)) << answer.Failure;
    }
    EXPECT_FALSE(Holds(answer.Failure, "secret-refresh-token"));
  }
}

TEST(Https, AnAddressThatIsNotHttpsNeverGoesOut) {
  std::atomic<int> connections{0};
  peers::TScriptedServer server([&](peers::TConnection&) { ++connections; });
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.Port()) + "/token";
  for (const std::string& url : {plain, std::string("ftp://127.0.0.1/token"), std::string("127.0.0.1/token"),
                                 std::string("https://"), std::string()}) {
    SCOPED_TRACE(url);
    http::TRequest request = To(server.Port());
    request.Url = url;
    const http::TAnswer answer = http::Post(request);
    EXPECT_FALSE(answer.Answered);
    EXPECT_EQ(answer.Failure, "not an https address");
  }
  server.Stop();
  EXPECT_EQ(connections.load(), 0);
}

// A server that takes the connection and never starts TLS: the request
// ends at its bound, or soon after a stop request.
TEST(Https, ASilentServerEndsTheRequestAtItsBoundOrAtAStop) {
  std::atomic<bool> stop{false};
  std::atomic<bool> stopOnAccept{false};
  peers::TScriptedServer server([&](peers::TConnection& c) {
    if (stopOnAccept) stop = true;
    c.DrainUntilClosed();
  });
  http::TRequest request = To(server.Port());
  request.TimeoutMs = 2000;
  int64_t start = peers::NowMs();
  http::TAnswer answer = http::Post(request);
  int64_t took = peers::NowMs() - start;
  EXPECT_FALSE(answer.Answered);
  EXPECT_EQ(answer.Failure, "no answer within 2 s");
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 10000);

  stopOnAccept = true;
  request.TimeoutMs = 60000;
  request.Stop = &stop;
  start = peers::NowMs();
  answer = http::Post(request);
  took = peers::NowMs() - start;
  EXPECT_FALSE(answer.Answered);
  EXPECT_EQ(answer.Failure, "stopped");
  EXPECT_LT(took, 10000);
  server.Stop();
}

}  // namespace
