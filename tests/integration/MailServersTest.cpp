// Sessions against real mail servers started on loopback by the test:
// aiosmtpd for SMTP, Dovecot for POP3. Real clock; only bounds are asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/network/MailSession.h"
#include "platform/forms/Memo.h"
#include "tests/peers/Peers.h"

namespace {

using TLines = std::vector<std::string>;

class MailServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = Configuration;
    Configuration = TConfiguration();
    Configuration.NetTimeout = 10;
    BindActivityMemos(&sendMemo, &getMemo);
  }
  void TearDown() override {
    BindActivityMemos(nullptr, nullptr);
    Configuration = saved;
  }
  // Runs a whole session of the side with the body on a thread of its own.
  bool Run(bool send, TSessionBody body) {
    session.reset(CreateSession(SideOf(send)));
    auto done = std::async(std::launch::async, [this, body = std::move(body)] { RunSession(*session, body); });
    return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  // The lines after "-- Connecting": what the body did.
  TLines BodyLines(bool send) const {
    const TLines all = (send ? sendMemo : getMemo).Lines();
    auto from = std::find(all.begin(), all.end(), "-- Connecting");
    return from == all.end() ? TLines{} : TLines(from + 1, all.end());
  }

  TConfiguration saved;
  platform::forms::TMemo sendMemo{"SendActivity"};
  platform::forms::TMemo getMemo{"GetActivity"};
  std::unique_ptr<TMailSession, void (*)(TMailSession*)> session{nullptr, FreeSession};
};

}  // namespace

TEST_F(MailServersTest, SmtpGreetingMultiLineEhloAndUnexpectedRepliesAgainstAiosmtpd) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  peers::TServicesFile services(smtp.Port(), 0);
  Configuration.Host = "localhost";
  ASSERT_TRUE(Run(true, [](TMailSession& s) {
    ReadReply(s);
    SendCommand(s, "EHLO " + (s.LocalHost().empty() ? std::string("netferry.test") : s.LocalHost()));
    ReadReply(s);
    WriteActivity(TSide::Send, "-- after EHLO");
    SendCommand(s, "XYZZY");
    ReadReply(s);
    SendCommand(s, "QUIT");
    ReadReply(s);
  }));
  EXPECT_FALSE(session->Aborted());
  const TLines lines = BodyLines(true);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("<- 220 peer.test", 0), 0u) << lines[0];
  // The EHLO answer: continuation lines, then its last line, read as one
  // reply and none of it reported.
  const auto after = std::find(lines.begin(), lines.end(), "-- after EHLO");
  ASSERT_NE(after, lines.end());
  const TLines ehlo(lines.begin() + 1, after);
  ASSERT_GE(ehlo.size(), 3u);
  EXPECT_EQ(ehlo.front(), "<- 250-peer.test");
  for (std::size_t i = 0; i + 1 < ehlo.size(); ++i) EXPECT_EQ(ehlo[i].substr(0, 7), "<- 250-") << ehlo[i];
  EXPECT_EQ(ehlo.back().substr(0, 7), "<- 250 ");
  // The unknown command's answer is reported, then logged; QUIT's is not.
  const TLines rest(after + 1, lines.end());
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].rfind("<- Error! (500 ", 0), 0u) << rest[0];
  EXPECT_EQ(rest[1], "<- " + rest[0].substr(11, rest[0].size() - 12));
  EXPECT_EQ(rest[2].rfind("<- 221 ", 0), 0u) << rest[2];
}

TEST_F(MailServersTest, Pop3GreetingLoginAndLogoutAgainstDovecot) {
  peers::TPop3Server pop3;
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  pop3.AddMessage("Subject: one\r\n\r\nbody\r\n");
  peers::TServicesFile services(0, pop3.Port());
  Configuration.PopServer = "127.0.0.1";
  std::string stat;
  ASSERT_TRUE(Run(false, [&](TMailSession& s) {
    ReadReply(s);
    std::string line;
    SendCommand(s, std::string("USER ") + peers::TPop3Server::User);
    ReadLine(s, line);
    SendCommand(s, std::string("PASS ") + peers::TPop3Server::Password);
    ReadLine(s, line);
    SendCommand(s, "STAT");
    ReadLine(s, stat);
    SendCommand(s, "QUIT");
    ReadReply(s);
  }));
  EXPECT_FALSE(session->Aborted());
  const TLines lines = BodyLines(false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("<- +OK ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "<- +OK Logging out.");
  EXPECT_EQ(stat, "+OK 1 22");  // the size counts CR LF line ends
}
