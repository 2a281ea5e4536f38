// The receive side's fields of the main window while GetMail runs: the
// mailbox from STAT, the current mail, and the decoding fields emptied at
// the start of each mail.
#include "netferry/config/Configuration.h"
#include "netferry/retrieval/GetMail.h"
#include "netferry/tasks/SessionTasks.h"
#include "netferry/ui/ZuriDed.h"
#include "platform/forms/Renderer.h"
#include "tests/retrieval/Pop3Script.h"
#include "tests/sessions/SessionFixture.h"

namespace {

// Answers a message box with OK at once, so that no dialog can hold up the run.
class TQuietRenderer : public platform::forms::TRenderer {
 public:
  platform::forms::TSize ScreenSize() const override { return {1024, 768}; }
  int MessageBox(std::string_view, std::string_view, unsigned) override { return platform::forms::IDOK; }
};

std::string Attached(const std::string& name) {
  return "From: a@b\r\nContent-Type: multipart/mixed; boundary=\"=_x_=\"\r\n\r\n--=_x_=\r\nContent-Type: text/plain\r\n\r\n"
         "text\r\n--=_x_=\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--=_x_=--\r\n";
}

}  // namespace

TEST_F(SessionTest, GetMailShowsTheMailboxAndTheCurrentMailInTheMainWindow) {
  TQuietRenderer renderer;
  platform::forms::SetRenderer(&renderer);
  auto desk = std::make_unique<TRelaydesk>();
  Relaydesk = desk.get();
  peers::TTempDir dir;
  fixtures::MakeDirs(dir / "MAIL");
  fixtures::MakeDirs(dir / "IN");
  TPop3Script pop3;
  pop3.Messages = {Attached("ONE.BIN"), "From: a@b\r\n\r\nplain\r\n"};
  std::vector<std::string> seen;  // the fields when RETR 2 arrives
  pop3.Retr = [&](peers::TConnection& c, int n) {
    // Mail 1 is decoded by now and the client still waits for this answer, so a field left over
    // from mail 1 would show here.
    if (n == 2)
      for (auto field : {&TRelaydesk::GetTotalMessages, &TRelaydesk::GetTotalBytes, &TRelaydesk::GetCurrentMsg,
                         &TRelaydesk::GetFilename, &TRelaydesk::GetByteProgress})
        seen.push_back((desk.get()->*field).Text());
    // The hook replaces the whole answer, so it sends the status line and the stuffed text itself;
    // the result of Send decides whether the script goes on.
    return c.Send("+OK\r\n" + TPop3Script::Stuffed(pop3.Messages[n - 1]));
  };
  {
    // The server is declared after pop3 and seen, which its script uses, and goes at the end of
    // this block, before the checks.
    peers::TScriptedServer server(pop3.Script());
    peers::TServicesFile services(0, server.Port());
    Configure(false, "127.0.0.1", 5);
    Configuration.FilterAll = true;
    Configuration.SaveEmailDir = dir / "MAIL" + "\\";
    Configuration.InboundDir = dir / "IN" + "\\";
    ASSERT_TRUE(Run(false, GetTaskBody));
  }
  // STAT adds up the plain message sizes, without doubled dots or end lines.
  const std::string total = std::to_string(pop3.Messages[0].size() + pop3.Messages[1].size());
  // Mail 1 decoded ONE.BIN; mail 2 began with its fields empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"2", total, "2", "", ""}));
  // The base64 text AAAA is 24 zero bits, so three zero bytes.
  EXPECT_EQ(dir.Read("IN/ONE.BIN"), std::string(3, '\0'));
  // The global pointer is cleared before the window goes, and the renderer is unset because it
  // lives on this test's stack.
  Relaydesk = nullptr;
  desk.reset();
  platform::forms::SetRenderer(nullptr);
}
