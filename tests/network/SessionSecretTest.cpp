// The session's secret: the password setting or the first line of the
// password command, taken before the connection, there for the body, gone
// when the session ends; a stop request ends a command that hangs.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/sessions/SessionFixture.h"

namespace {

class SessionSecretTest : public SessionTest {};

TEST_F(SessionSecretTest, TheBodyHasTheSecretAndTheSessionForgetsIt) {
  peers::TScriptedServer server([](peers::TConnection& c) { c.Send("+OK ready\r\n"); });
  peers::TServicesFile services(0, server.Port());
  Configure(false, "127.0.0.1", 10);
  const struct {
    std::string Password, Command, Secret;
  } cases[] = {
      {"from-the-file", "", "from-the-file"},
      {"", "printf 'tok-en\\r\\nsecond line\\n'", "tok-en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Secret);
    Configuration.PopPassword = c.Password;
    Configuration.PopPasswordCmd = c.Command;
    std::string seen;
    ASSERT_TRUE(Run(false, [&](TMailSession& s) { seen = s.Secret(); }));
    EXPECT_EQ(seen, c.Secret);
    EXPECT_TRUE(session->Secret().empty());
  }
}

TEST_F(SessionSecretTest, AStopEndsAHangingCommandBeforeAnyConnection) {
  peers::TScriptedServer server([](peers::TConnection& c) { c.Send("+OK ready\r\n"); });
  peers::TServicesFile services(0, server.Port());
  Configure(false, "127.0.0.1", 60);
  peers::TTempDir dir;
  const std::string fifo = dir / "started";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Configuration.PopPasswordCmd = "echo up > " + fifo + "; sleep 60";

  Start(false);
  {
    // Opens once the command writes: it runs.
    std::ifstream started(fifo);
    std::string line;
    ASSERT_TRUE(std::getline(started, line));
  }
  const int64_t stopMs = RealMs();
  session->Abort("stop requested");
  ASSERT_TRUE(Finish());

  EXPECT_LT(endedMs - stopMs, 2000);
  EXPECT_FALSE(bodyRan.load());
  EXPECT_EQ(server.Accepted(), 0);
  // A stop is no failure of the command: the task's end says it.
  for (const std::string& line : Lines(false)) EXPECT_EQ(line.find("Password command"), std::string::npos) << line;
}

}  // namespace
