// Host look-ups through the system's resolver, fed by nss_wrapper from the
// hosts file beside this test: every address of both families, in the
// resolver's order, within the bounds of an answer buffer. Only names of
// the file are asked for: for any other nss_wrapper loads the C library
// in a way the sanitizers refuse (a name that fails is a socket test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/messages/Messages.h"
#include "platform/sockets/Sockets.h"
#include "platform/threads/Clock.h"

using namespace platform;

namespace {

constexpr uint32_t WM_HOST = WM_USER + 1;

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("NSS_WRAPPER_HOSTS"), nullptr) << "run through ctest, which sets up nss_wrapper";
    TWSAData data;
    ASSERT_EQ(WSAStartup(MakeWord(1, 1), data), 0);
  }
  void TearDown() override { WSACleanup(); }

  struct TAnswer {
    int Error = -1;
    std::shared_ptr<THostEntry> Entry = std::make_shared<THostEntry>();
    std::vector<std::string> Texts;  // Addresses as text
  };
  TAnswer LookUp(const std::string& name) {
    TAnswer answer;
    bool done = false;
    TWindow window([&](uint32_t msg, WPARAM, LPARAM l) -> LRESULT {
      if (msg == WM_HOST) {
        done = true;
        answer.Error = WSAGetReplyError(l);
      }
      return 0;
    });
    EXPECT_NE(WSAAsyncGetHostByName(window.Handle(), WM_HOST, name, answer.Entry), 0u);
    const int64_t end = clock::SteadyMs() + 10000;
    while (!done && clock::SteadyMs() < end) {
      ProcessMessages();
      if (!done) WaitForMessage(100);
    }
    for (const TNetAddress& a : answer.Entry->Addresses) answer.Texts.push_back(AddressText(a));
    return answer;
  }
};

// The bytes an answer takes when packed as a host entry.
std::size_t PackedSize(const THostEntry& e) {
  std::size_t size = 16 + e.Name.size() + 1 + 4 + 4;
  for (const TNetAddress& a : e.Addresses) size += 4 + a.Length;
  return size;
}

}  // namespace

TEST_F(NamesTest, EveryAddressOfBothFamiliesComesInTheResolversOrderOnce) {
  using TTexts = std::vector<std::string>;
  struct TCase {
    const char* Name;
    TTexts All;
  } cases[] = {
      {"v4first.test", {"127.0.0.1", "::1"}},
      {"v6first.test", {"::1", "127.0.0.1"}},
      {"v6only.test", {"::1"}},
      {"doc.test", {"2001:db8::7", "192.0.2.7"}},  // a second line of the first address adds nothing
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TAnswer answer = LookUp(c.Name);
    EXPECT_EQ(answer.Error, 0);
    EXPECT_EQ(answer.Texts, c.All);
  }
}

TEST_F(NamesTest, AnAnswerHoldsAsManyAddressesAsItsBufferDoes) {
  const TAnswer six = LookUp("many6.test");
  EXPECT_EQ(six.Error, 0);
  // 16 + 11 + 8 bytes of head, name and list ends leave room for 49 IPv6
  // addresses of 20 bytes each; the hosts file has 60.
  ASSERT_EQ(six.Texts.size(), 49u);
  EXPECT_EQ(six.Texts.front(), "2001:db8::1");
  EXPECT_EQ(six.Texts.back(), "2001:db8::31");
  EXPECT_LE(PackedSize(*six.Entry), HostAnswerBytes);

  const TAnswer four = LookUp("many4.test");
  EXPECT_EQ(four.Error, 0);
  // 8 bytes an IPv4 address: 123 of the file's 130.
  ASSERT_EQ(four.Texts.size(), 123u);
  EXPECT_EQ(four.Texts.back(), "198.51.100.123");
  EXPECT_LE(PackedSize(*four.Entry), HostAnswerBytes);
}
