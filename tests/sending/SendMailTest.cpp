// Whole send runs: the send list built from a temporary outbound, then
// delivered by SendMail to aiosmtpd (every stored mail parsed by Python's
// email package) or to a scripted server for the faults no real server
// makes on demand. Real clock; only bounds are asserted.
#include <gtest/gtest.h>
#include <thread>
#include <chrono>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/core/Helpers.h"
#include "netferry/tasks/SendTask.h"
#include "platform/files/Files.h"
#include "platform/runtime/Settings.h"
#include "platform/threads/Clock.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/peers/Peers.h"
#include "tests/sending/ContentFixture.h"
#include "tests/sessions/SessionFixture.h"

namespace {

using fixtures::TextLines;

class SendMailTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    oldProgramDir_ = platform::Settings().ProgramDir;
    platform::Settings().ProgramDir = program.Path();
    fixtures::MapDrive('C', root.Path());
    Reset();
  }
  // The settings of every run here, redirects emptied.
  void Reset() {
    Configuration = TConfiguration();
    Configuration.OutboundDir = "C:\\OUT";
    Configuration.OurZone = 2;
    Configuration.FromEmail = "gate@example.net";
    Configuration.FromName = "Gate";
    Configuration.Subject = "File $FILENAME$";
    fixtures::MakeDirs(At("OUT"));
  }
  void TearDown() override {
    platform::Settings().ProgramDir = oldProgramDir_;
    fixtures::MapDrive('C', "/");
    SessionTest::TearDown();
  }
  std::string At(std::string_view relative) const { return root / relative; }
  bool Exists(std::string_view relative) const { return access(At(relative).c_str(), F_OK) == 0; }
  static void Redirect(std::string_view words) { AddRedirect("REDIRECT " + std::string(words)); }
  // Bytes no text encoder passes unchanged by chance: every value, an odd length.
  void WriteBinary(std::string_view relative, std::size_t size) const {
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    root.Write(relative, bytes);
  }
  // Builds the send list and runs SendMail against the port.
  bool Send(uint16_t port, uint16_t netTimeout = 10, int boundMs = TestBoundMs) {
    services_.reset();  // first: it restores the setting it found
    services_ = std::make_unique<peers::TServicesFile>(port, 0);
    Configure(true, "127.0.0.1", netTimeout);
    if (!BuildSendTaskList()) return false;
    return Run(true, SendTaskBody, boundMs);
  }
  bool HasLine(const std::string& line) const {
    const auto lines = Lines(true);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void SetModified(std::string_view relative, time_t when) const {
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(At(relative).c_str(), times), 0);
  }
  std::vector<std::string> Names(std::string_view relative) const { return fixtures::ListNames(At(relative)); }

  fixtures::TTempDir root;
  peers::TTempDir program;
  std::unique_ptr<peers::TServicesFile> services_;

 private:
  std::string oldProgramDir_;
};

// One file for two systems travels once with two recipients; a packet goes
// as a second mail; both attachments arrive byte for byte and both are
// booked: the flow files lose their lines (and go), the packet is deleted.
TEST_F(SendMailTest, DeliversEachDistinctFileOnceAndBooksIt) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  Redirect("2:230/1 one@example.org Node One");
  Redirect("2:230/2 two@example.org Node Two");
  WriteBinary("FILES/NODELIST.ZIP", 100003);
  WriteBinary("OUT/00E60001.OUT", 57 * 40);
  const std::string original = root.Read("FILES/NODELIST.ZIP");
  const std::string packet = root.Read("OUT/00E60001.OUT");
  root.Write("OUT/00E60001.FLO", TextLines({"^C:\\FILES\\NODELIST.ZIP"}));
  root.Write("OUT/00E60002.FLO", TextLines({"C:\\FILES\\NODELIST.ZIP", "~C:\\FILES\\OLD.ZIP"}));

  ASSERT_TRUE(Send(smtp.Port()));

  EXPECT_FALSE(session->Aborted());
  const std::vector<std::string> files = smtp.MailFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(smtp.Envelopes(), (std::vector<std::string>{"gate@example.net one@example.org two@example.org",
                                                         "gate@example.net one@example.org"}));
  const std::vector<std::string> mails = smtp.Mails();
  const TParsedMail second = ParseMail(mails[0]);
  const TParsedMail first = ParseMail(mails[1]);
  ASSERT_TRUE(first.Parsed && second.Parsed);
  EXPECT_EQ(first.Defects, "");
  EXPECT_EQ(second.Defects, "");
  ASSERT_EQ(first.Parts.size(), 2u);
  ASSERT_EQ(second.Parts.size(), 2u);
  EXPECT_TRUE(first.Parts[1].Payload == packet);
  EXPECT_EQ(first.Parts[1].FileName.size(), 12u);  // a random 8-hex .PKT name
  EXPECT_TRUE(second.Parts[1].Payload == original);
  EXPECT_EQ(second.Parts[1].FileName, "NODELIST.ZIP");
  EXPECT_EQ(second.Headers.at("subject"), "File NODELIST.ZIP");
  // Only the first entry's redirect shows in To:.
  EXPECT_NE(second.Headers.at("to").find("one@example.org"), std::string::npos);
  EXPECT_EQ(second.Headers.at("to").find("two@example.org"), std::string::npos);

  EXPECT_FALSE(Exists("FILES/NODELIST.ZIP"));
  EXPECT_EQ(Names("OUT"), std::vector<std::string>{"00E60002.FLO"});
  EXPECT_EQ(root.Read("OUT/00E60002.FLO"), TextLines({"~C:\\FILES\\OLD.ZIP"}));
  for (int i = 0; i < SendTaskList().Count; ++i) EXPECT_EQ(SendTaskList().Entries[i].Status, 2);
  const std::vector<std::string> lines = Lines(true);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("-- Message sent!")), 2);
  EXPECT_TRUE(HasLine("-- Deleting: C:\\FILES\\NODELIST.ZIP"));
  EXPECT_TRUE(HasLine("<- 221 Bye"));
}

// What is held back: today's small day bundle and a packet whose busy file
// a mailer holds (silently); a file that vanished after the list was built
// is not mailed (no mail goes without its file) and not booked. No busy
// file of ours stays behind.
TEST_F(SendMailTest, HeldBackBusyAndVanishedFiles) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  Configuration.MinimumMail = 1000;
  Redirect("2:230/1 one@example.org Node One");
  Redirect("2:230/2 two@example.org Node Two");
  Redirect("2:230/3 three@example.org Node Three");
  fixtures::WriteSized(At("FILES/0000FFFE.MO0"), 500);  // written now: today
  fixtures::WriteSized(At("FILES/0000FFFF.TU1"), 1500);  // big enough
  // Small too, but of yesterday: sent. The same day of the month before: held.
  fixtures::WriteSized(At("FILES/0000FFFD.WE2"), 500);
  fixtures::WriteSized(At("FILES/0000FFFC.TH3"), 500);
  const time_t now = time(nullptr);
  SetModified("FILES/0000FFFD.WE2", now - 86400);
  tm monthBefore;
  localtime_r(&now, &monthBefore);
  const int today = monthBefore.tm_mday;
  monthBefore.tm_mon -= 1;
  const time_t earlier = mktime(&monthBefore);
  localtime_r(&earlier, &monthBefore);
  // (On the 29th to 31st the month before may lack the day: then it is held as today's.)
  if (monthBefore.tm_mday == today) SetModified("FILES/0000FFFC.TH3", earlier);
  root.Write("OUT/00E60001.FLO", TextLines({"C:\\FILES\\0000FFFE.MO0", "C:\\FILES\\0000FFFF.TU1",
                                            "C:\\FILES\\0000FFFD.WE2", "C:\\FILES\\0000FFFC.TH3"}));
  fixtures::WriteSized(At("OUT/00E60002.OUT"), 100);
  root.Write("OUT/00E60002.BSY", "");
  fixtures::WriteSized(At("FILES/GONE.ZIP"), 100);
  root.Write("OUT/00E60003.FLO", TextLines({"C:\\FILES\\GONE.ZIP"}));

  services_ = std::make_unique<peers::TServicesFile>(smtp.Port(), 0);
  Configure(true, "127.0.0.1", 10);
  ASSERT_TRUE(BuildSendTaskList());
  ::unlink(At("FILES/GONE.ZIP").c_str());
  ASSERT_TRUE(Run(true, SendTaskBody));

  EXPECT_FALSE(session->Aborted());
  EXPECT_TRUE(HasLine("--   Minimum mail size found skipping (0000FFFE.MO0)"));
  EXPECT_TRUE(HasLine("--   Minimum mail size found skipping (0000FFFC.TH3)"));
  EXPECT_FALSE(HasLine("--   Minimum mail size found skipping (0000FFFD.WE2)"));
  EXPECT_TRUE(HasLine("-- Could not find C:\\FILES\\GONE.ZIP"));
  EXPECT_FALSE(HasLine("-- Unable to open C:\\FILES\\GONE.ZIP"));
  EXPECT_TRUE(session->Incomplete());  // an unattended run ends with the send's code
  const std::vector<std::string> mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 2u);  // TU1 and WE2
  for (const std::string& mail : mails) EXPECT_EQ(ParseMail(mail).Parts.size(), 2u);
  EXPECT_TRUE(Exists("FILES/0000FFFE.MO0"));
  EXPECT_TRUE(Exists("OUT/00E60002.OUT"));
  EXPECT_TRUE(Exists("OUT/00E60002.BSY"));  // the mailer's, left alone
  EXPECT_EQ(root.Read("OUT/00E60001.FLO"), TextLines({"C:\\FILES\\0000FFFE.MO0", "C:\\FILES\\0000FFFC.TH3"}));
  EXPECT_EQ(root.Read("OUT/00E60003.FLO"), TextLines({"C:\\FILES\\GONE.ZIP"}));
  for (const std::string& name : Names("OUT"))
    EXPECT_TRUE(name == "00E60002.BSY" || name.find(".BSY") == std::string::npos) << name;
}

// A mailer's busy file of either spelling means busy; the line names the
// busy file that the mailers of this platform look for.
TEST_F(SendMailTest, AListedFileWhoseFlowFileIsBusyIsSkippedWithALine) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  for (const char* busy : {"OUT/00E60001.BSY", "OUT/00e60001.bsy"}) {
    SCOPED_TRACE(busy);
    Reset();
    Redirect("2:230/1 one@example.org Node One");
    fixtures::WriteSized(At("FILES/A.ZIP"), 100);
    root.Write("OUT/00E60001.FLO", TextLines({"C:\\FILES\\A.ZIP"}));
    root.Write(busy, "");

    ASSERT_TRUE(Send(smtp.Port()));

    EXPECT_TRUE(HasLine("--   Busy file found skipping (C:\\OUT\\00e60001.bsy)"));
    EXPECT_TRUE(smtp.Mails().empty());
    EXPECT_EQ(SendTaskList().Entries[0].Status, 3);
    std::vector<std::string> left{"00E60001.FLO", std::string(busy).substr(4)};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Names("OUT"), left);
    ::unlink(At(busy).c_str());
  }
  root.Write("OUT/00e60001.bsy", "");

  // With DISABLEBUSYFILES the file goes, and a busy file the run did not
  // make is a mailer's lock: it stays.
  Configuration.UseBusyFiles = false;
  ASSERT_TRUE(Send(smtp.Port()));
  EXPECT_EQ(smtp.Mails().size(), 1u);
  EXPECT_TRUE(Exists("OUT/00e60001.bsy"));
  EXPECT_FALSE(Exists("OUT/00E60001.FLO"));
}

// A busy file left by a killed run is taken back: one that holds the id of
// no running process, or one older than BUSYSTALE minutes, is removed with
// a line and the file goes. A live process's, a fresh one or one a mailer
// wrote its own way is honoured. Our own busy files hold our process id.
TEST_F(SendMailTest, StaleBusyFilesAreRemovedAndLiveOnesHonoured) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child) + "\n";
  const std::string live = std::to_string(getpid()) + "\n";
  const time_t now = time(nullptr);
  struct Case {
    const char* what;
    const char* busy;  // the busy file of a flow file or of a packet
    std::string content;
    time_t age;  // seconds
    int32_t stale;
    bool removed;
  };
  const Case cases[] = {
      {"a dead run's", "OUT/00e60001.bsy", dead, 0, 720, true},
      {"a dead run's with a CR", "OUT/00e60001.bsy", std::to_string(child) + "\r\n", 0, 0, true},
      {"a dead run's, of a packet", "OUT/00e60002.bsy", dead, 0, 720, true},
      {"a live run's", "OUT/00e60001.bsy", live, 0, 720, false},
      {"a live run's, of a packet", "OUT/00e60002.bsy", live, 0, 720, false},
      {"a mailer's, fresh", "OUT/00e60001.bsy", "", 60, 720, false},
      {"a mailer's text", "OUT/00e60001.bsy", "binkd 2:230/1\n", 0, 720, false},
      {"older than BUSYSTALE", "OUT/00e60001.bsy", "", 721 * 60, 720, true},
      {"a live run's, older than BUSYSTALE", "OUT/00e60001.bsy", live, 11 * 60, 10, true},
      {"just within BUSYSTALE", "OUT/00e60001.bsy", "", 719 * 60, 720, false},
      {"old, BUSYSTALE 0", "OUT/00e60001.bsy", dead.substr(0, dead.size() - 1) + "x", 100000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Configuration.BusyStale = c.stale;
    Redirect("2:230/1 one@example.org Node One");
    Redirect("2:230/2 two@example.org Node Two");
    fixtures::WriteSized(At("FILES/A.ZIP"), 100);
    root.Write("OUT/00E60001.FLO", TextLines({"C:\\FILES\\A.ZIP"}));
    fixtures::WriteSized(At("OUT/00E60002.OUT"), 100);
    root.Write(c.busy, c.content);
    SetModified(c.busy, now - c.age);
    std::vector<std::string> held;
    platform::files::SetBeforeCreateNew([&](const std::string&) {
      for (const std::string& name : Names("OUT"))
        if (name.ends_with(".bsy")) held.push_back(name + " " + root.Read("OUT/" + name));
    });
    const std::size_t before = smtp.Mails().size();

    ASSERT_TRUE(Send(smtp.Port()));
    platform::files::ClearFaults();

    const std::string name = "C:\\" + std::string(c.busy).replace(3, 1, "\\");
    EXPECT_EQ(HasLine("-- Removing stale busy file " + name), c.removed);
    EXPECT_EQ(smtp.Mails().size() - before, c.removed ? 2u : 1u);
    EXPECT_EQ(Exists(c.busy), !c.removed);
    // While a mail went its busy file held this run's id.
    for (const std::string& seen : held)
      if (seen != std::string(c.busy).substr(4) + " " + c.content) EXPECT_EQ(seen.substr(13), live) << seen;
    ::unlink(At(c.busy).c_str());
  }
}

// A scripted SMTP server: the usual answers, with one step changed.
struct TSmtpScript {
  std::string Rcpt = "250 OK";
  std::string Data = "354 Go ahead";
  bool CloseInData = false;  // close after the first content lines
  std::string Final = "250 OK";  // empty: never answer; "close": close without an answer
  std::atomic<int64_t> ContentBytes{0};  // of the faulty mails (see Faulty)
  std::atomic<bool> SawRsetAfterRcpt{false};
  std::atomic<bool> SawEnd{false};
  std::atomic<bool> SawQuit{false};
  std::function<void(int64_t)> OnContent;
  std::function<void()> BeforeGreeting;
  std::function<void()> OnEnd;  // at the end of a mail's data, before the answer
  std::function<void(int)> OnRcpt;  // with the number of this RCPT, from 1
  std::atomic<int> Rcpts{0};
  bool Keep = false;               // keep each mail's content (dots un-stuffed)
  std::vector<std::string> Kept;
  std::string Mail = "250 OK";     // the answer to MAIL FROM
  int Faulty = 1 << 30;            // the first this many mails get the answers above, the rest the usual
  std::atomic<int> Mails{0};       // MAIL FROM commands so far
  std::atomic<int> Accepted{0};    // mails that got a 250 after their data

  std::string Answer(const std::string& answer, const std::string& usual) const {
    return Mails <= Faulty ? answer : usual;
  }

  void operator()(peers::TConnection& c) {
    if (BeforeGreeting) BeforeGreeting();
    c.Send("220 script.test ESMTP\r\n");
    bool afterRcpt = false;
    while (auto line = c.ReadLine()) {
      const std::string command = line->substr(0, 4);
      if (command == "MAIL") {
        ++Mails;
        c.Send(Answer(Mail, "250 OK") + "\r\n");
      } else if (command == "RCPT") {
        afterRcpt = true;
        const int rcpt = ++Rcpts;
        if (OnRcpt) OnRcpt(rcpt);
        c.Send(Answer(Rcpt, "250 OK") + "\r\n");
      } else if (command == "RSET") {
        if (afterRcpt) SawRsetAfterRcpt = true;
        c.Send("250 OK\r\n");
      } else if (command == "DATA") {
        const std::string data = Answer(Data, "354 Go ahead");
        c.Send(data + "\r\n");
        if (data.substr(0, 3) != "354") continue;
        if (Keep) Kept.emplace_back();
        while (auto content = c.ReadLine()) {
          if (Mails <= Faulty) ContentBytes += static_cast<int64_t>(content->size());
          if (OnContent) OnContent(ContentBytes);
          if (CloseInData && ContentBytes > 1000) return c.Close();
          if (*content == ".\r\n") {
            SawEnd = true;
            if (OnEnd) OnEnd();
            break;
          }
          if (Keep) Kept.back() += content->starts_with("..") ? content->substr(1) : *content;
        }
        const std::string final = Answer(Final, "250 OK");
        if (final.empty()) return c.WaitForStop();
        if (final == "close") return c.Close();
        if (final.starts_with("250")) ++Accepted;
        c.Send(final + "\r\n");
      } else if (command == "QUIT") {
        SawQuit = true;
        c.Send("221 Bye\r\n");
        return;
      } else {
        c.Send("250 OK\r\n");
      }
    }
  }
};

// Nothing is booked without a "250" for the mail, and every busy file
// goes. A refusal (of MAIL FROM, a recipient, DATA, or after the data, in
// one line or several) ends that mail only: RSET, its entries stay as they
// were, and the next system's mail goes; the run then ends incomplete. A
// connection that closes, a 421 or a time-out ends the run with the error
// line, the next mail left waiting.
TEST_F(SendMailTest, FaultsOfTheServerBookNothing) {
  constexpr uint16_t LongTimeout = 60;
  struct Case {
    const char* what;
    std::function<void(TSmtpScript&)> set;
    bool contentSent;
    bool endsRun;
    bool prompt = false;  // ends well before a long NETTIMEOUT
  };
  for (const Case& c : {
           Case{"refused sender", [](TSmtpScript& s) { s.Mail = "553 Not allowed"; }, false, false},
           Case{"refused recipient", [](TSmtpScript& s) { s.Rcpt = "550 No such user"; }, false, false},
           Case{"refused DATA", [](TSmtpScript& s) { s.Data = "554 No valid recipients"; }, false, false},
           Case{"421 to DATA", [](TSmtpScript& s) { s.Data = "421 Going down"; }, false, true},
           Case{"close during DATA", [](TSmtpScript& s) { s.CloseInData = true; }, true, true},
           Case{"452 after the data", [](TSmtpScript& s) { s.Final = "452 No room"; }, true, false, true},
           Case{"554 after the data", [](TSmtpScript& s) { s.Final = "554 Rejected"; }, true, false, true},
           Case{"451 in two lines", [](TSmtpScript& s) { s.Final = "451-Try again\r\n451 later"; }, true, false, true},
           Case{"close after the data", [](TSmtpScript& s) { s.Final = "close"; }, true, true, true},
           Case{"stall before 250", [](TSmtpScript& s) { s.Final = ""; }, true, true},
       }) {
    SCOPED_TRACE(c.what);
    Reset();
    Redirect("2:230/1 one@example.org Node One");
    Redirect("2:230/2 two@example.org Node Two");
    WriteBinary("FILES/A.ZIP", 20000);
    const std::string flow = TextLines({"^C:\\FILES\\A.ZIP"});
    root.Write("OUT/00E60001.FLO", flow);
    fixtures::WriteSized(At("OUT/00E60002.OUT"), 300);
    TSmtpScript script;
    c.set(script);
    script.Faulty = 1;
    peers::TScriptedServer server(std::ref(script));
    const int64_t started = platform::clock::SteadyMs();

    ASSERT_TRUE(Send(server.Port(), c.prompt ? LongTimeout : 2));

    if (c.prompt) {
      EXPECT_LT(platform::clock::SteadyMs() - started, LongTimeout * 1000 / 3);
      EXPECT_TRUE(script.SawEnd);
    }
    EXPECT_EQ(session->Aborted(), c.endsRun);
    EXPECT_EQ(HasLine("-- Error sending aborting!"), c.endsRun);
    EXPECT_EQ(HasLine("-- Mail refused, going on without C:\\FILES\\A.ZIP"), !c.endsRun);
    // The other system's packet goes after a refusal, not after a fault.
    EXPECT_EQ(script.Accepted.load(), c.endsRun ? 0 : 1);
    EXPECT_EQ(HasLine("-- Message sent!"), !c.endsRun);
    EXPECT_EQ(Exists("OUT/00E60002.OUT"), c.endsRun);
    EXPECT_TRUE(session->Incomplete() || session->Aborted());  // exit code 4 either way
    EXPECT_EQ(root.Read("OUT/00E60001.FLO"), flow);
    EXPECT_TRUE(Exists("FILES/A.ZIP"));
    std::vector<std::string> left{"00E60001.FLO"};
    if (c.endsRun) left.push_back("00E60002.OUT");
    EXPECT_EQ(Names("OUT"), left);  // no busy file left
    EXPECT_EQ(SendTaskList().Entries[0].Status, ssInMail);
    EXPECT_EQ(script.ContentBytes > 0, c.contentSent);
    if (!c.contentSent) {
      EXPECT_TRUE(script.SawRsetAfterRcpt || script.Mail != "250 OK");
    }
    server.Stop();
  }
}

// A final reply in several lines ("250-" then "250 "), as RFC 5321 allows,
// is read whole: every later command gets its own answer and both mails go.
TEST_F(SendMailTest, AMultiLineAcceptanceIsReadToItsLastLine) {
  // A reply code alone is a whole final line too (RFC 5321: the text after
  // the code is optional).
  const struct {
    const char* final;
    std::vector<std::string> logged;
  } cases[] = {
      {"250-Queued as 4711\r\n250-Size 3000\r\n250 OK", {"<- 250-Queued as 4711", "<- 250-Size 3000", "<- 250 OK"}},
      {"250", {"<- 250"}},
      {"250-Queued\r\n250 ", {"<- 250-Queued", "<- 250 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final);
    Reset();
    Redirect("2:230/1 one@example.org Node One");
    WriteBinary("FILES/A.ZIP", 3000);
    WriteBinary("FILES/B.ZIP", 4000);
    root.Write("OUT/00E60001.FLO", TextLines({"^C:\\FILES\\A.ZIP", "^C:\\FILES\\B.ZIP"}));
    TSmtpScript script;
    script.Final = c.final;
    peers::TScriptedServer server(std::ref(script));

    ASSERT_TRUE(Send(server.Port(), 10));

    EXPECT_FALSE(session->Aborted());
    const std::vector<std::string> lines = Lines(true);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("-- Message sent!")), 2);
    // Each line of the reply is logged.
    for (const std::string& line : c.logged) EXPECT_TRUE(HasLine(line)) << line;
    EXPECT_FALSE(Exists("FILES/A.ZIP"));
    EXPECT_FALSE(Exists("FILES/B.ZIP"));
    EXPECT_FALSE(Exists("OUT/00E60001.FLO"));
    EXPECT_TRUE(script.SawQuit);
    server.Stop();
  }
}

// A listed file whose name becomes a link to a device is not opened: no
// endless content, its line stays and the run says it did not complete.
// Made while an earlier mail goes, the second look under the busy files
// finds no file and B gets no mail at all; made after that look (at B's
// recipient), B's mail goes without it.
TEST_F(SendMailTest, AFileTurnedIntoADeviceLinkIsNotSent) {
  for (const bool afterTheSecondLook : {false, true}) {
    SCOPED_TRACE(afterTheSecondLook ? "swapped at B's RCPT" : "swapped in A's content");
    Reset();
    Redirect("2:230/1 one@example.org Node One");
    WriteBinary("FILES/A.BIN", 3000);
    WriteBinary("FILES/B.BIN", 3000);
    root.Write("OUT/00E60001.FLO", TextLines({"^C:\\FILES\\A.BIN", "^C:\\FILES\\B.BIN"}));
    TSmtpScript script;
    std::atomic<bool> swapped{false};
    auto swap = [&] {
      if (swapped.exchange(true)) return;
      ::unlink(At("FILES/B.BIN").c_str());
      EXPECT_EQ(::symlink("/dev/zero", At("FILES/B.BIN").c_str()), 0);
    };
    if (afterTheSecondLook)
      script.OnRcpt = [&](int rcpt) {
        if (rcpt == 2) swap();
      };
    else
      script.OnContent = [&](int64_t) { swap(); };
    peers::TScriptedServer server(std::ref(script));

    ASSERT_TRUE(Send(server.Port(), 10));

    EXPECT_TRUE(swapped);
    EXPECT_FALSE(session->Aborted());
    EXPECT_TRUE(session->Incomplete());
    EXPECT_LT(script.ContentBytes, 100000);
    EXPECT_EQ(HasLine("-- Unable to open C:\\FILES\\B.BIN"), afterTheSecondLook);
    EXPECT_EQ(HasLine("-- Could not find C:\\FILES\\B.BIN"), !afterTheSecondLook);
    EXPECT_EQ(script.Rcpts, afterTheSecondLook ? 2 : 1);
    EXPECT_FALSE(Exists("FILES/A.BIN"));
    EXPECT_EQ(root.Read("OUT/00E60001.FLO"), TextLines({"^C:\\FILES\\B.BIN"}));
    server.Stop();
    ::unlink(At("FILES/B.BIN").c_str());
  }
}

// The same faults made by Postfix's smtp-sink (a refusal of the recipient
// and one after the data end the mail only; a 421 with a close and a close
// end the run); a sink that takes the mail gets it booked.
TEST_F(SendMailTest, SmtpSinkFaultsBookNothingAndItsAcceptanceBooks) {
  struct Case {
    std::vector<std::string> options;
    bool booked;
    bool endsRun;
  };
  for (const Case& c : {Case{{"-r", "RCPT"}, false, false}, Case{{"-Q", "DATA"}, false, true},
                        Case{{"-q", "DATA"}, false, true}, Case{{"-f", "."}, false, false}, Case{{}, true, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    peers::TSmtpSink sink(c.options);
    ASSERT_TRUE(sink.Running());
    Reset();
    Redirect("2:230/1 one@example.org Node One");
    WriteBinary("FILES/A.ZIP", 30000);
    const std::string flow = TextLines({"^C:\\FILES\\A.ZIP", "C:\\FILES\\B.ZIP"});
    root.Write("OUT/00E60001.FLO", flow);

    ASSERT_TRUE(Send(sink.Port(), 3));

    EXPECT_EQ(HasLine("-- Message sent!"), c.booked);
    EXPECT_EQ(HasLine("-- Error sending aborting!"), c.endsRun);
    EXPECT_EQ(HasLine("-- Mail refused, going on without C:\\FILES\\A.ZIP"), !c.booked && !c.endsRun);
    EXPECT_EQ(session->Aborted(), c.endsRun);
    EXPECT_EQ(session->Incomplete() || session->Aborted(), !c.booked);
    EXPECT_EQ(root.Read("OUT/00E60001.FLO"), c.booked ? TextLines({"C:\\FILES\\B.ZIP"}) : flow);
    EXPECT_EQ(Exists("FILES/A.ZIP"), !c.booked);
    EXPECT_EQ(Names("OUT"), std::vector<std::string>{"00E60001.FLO"});
  }
}

// The bookkeeping of one outbound next to what binkd, a mailer, leaves after
// sending the same outbound to a binkd peer on loopback. The same files are
// deleted and truncated and no live line is left; binkd also removes the
// flow file once only lines marked sent ("~") remain, while here the flow
// file keeps those lines and stays (it goes only when nothing is left).
TEST_F(SendMailTest, BookkeepingMatchesWhatBinkdLeaves) {
  // The outbound of 2:230/1 under base: a packet and a flow file naming a
  // file to delete, one to truncate, one to keep and one sent already.
  auto build = [](const std::string& base) {
    fixtures::WriteSized(base + "/files/a.zip", 1000);
    fixtures::WriteSized(base + "/files/b.zip", 1100);
    fixtures::WriteSized(base + "/files/c.zip", 1200);
    fixtures::WriteSized(base + "/out/00e60001.out", 300);
    fixtures::WriteBytes(base + "/out/00e60001.flo",
                         TextLines({"^" + base + "/files/a.zip", "#" + base + "/files/b.zip",
                                    base + "/files/c.zip", "~" + base + "/files/old.zip"}));
  };
  struct TOutcome {
    std::vector<std::string> files, outbound, liveLines;
    std::size_t truncated = 0;
  };
  auto outcome = [](const std::string& base) {
    TOutcome o;
    o.files = fixtures::ListNames(base + "/files");
    o.outbound = fixtures::ListNames(base + "/out");
    const std::string flowPath = base + "/out/00e60001.flo";
    const std::string flow = access(flowPath.c_str(), F_OK) == 0 ? fixtures::ReadBytes(flowPath) : "";
    for (std::size_t at = 0; at < flow.size();) {
      const std::size_t end = flow.find("\r\n", at);
      const std::string line = flow.substr(at, end - at);
      if (!line.empty() && line[0] != '~') o.liveLines.push_back(line);
      at = end + 2;
    }
    o.truncated = fixtures::ReadBytes(base + "/files/b.zip").size();
    return o;
  };

  // binkd: 2:230/0 sends its outbound to 2:230/1, once.
  peers::TTempDir mailer;
  build(mailer.Path());
  peers::TPortLock port;
  for (const char* d : {"in", "tin", "peer/out", "peer/in", "peer/tin"}) fixtures::MakeDirs(mailer / d);
  auto config = [&](const std::string& outbound, const std::string& own, const std::string& other,
                    const std::string& in, const std::string& node, bool server) {
    return "domain fidonet " + outbound + " 2\naddress " + own + "@fidonet\nsysname \"t\"\nsysop \"t\"\n"
           "location \"t\"\nnodeinfo 115200,TCP,BINKP\niport " +
           std::to_string(server ? port.Port() : 0) + "\ninbound " + in + "/in\ntemp-inbound " + in +
           "/tin\nnode " + other + "@fidonet " + node + " -\n";
  };
  mailer.Write("peer.conf", config(mailer / "peer/out", "2:230/1", "2:230/0", mailer / "peer", "127.0.0.1", true));
  mailer.Write("node.conf", config(mailer / "out", "2:230/0", "2:230/1", mailer.Path(),
                                   "127.0.0.1:" + std::to_string(port.Port()), false));
  peers::TChildProcess peer({"/usr/sbin/binkd", "-s", mailer / "peer.conf"});
  ASSERT_TRUE(peer.Started());
  // The peer may still be binding its port: a poll that found nobody leaves
  // the outbound as it was, and the next one goes through.
  for (int attempt = 0; attempt < 20 && access((mailer / "out/00e60001.out").c_str(), F_OK) == 0; ++attempt) {
    peers::TChildProcess poll({"/usr/sbin/binkd", "-p", "-P", "2:230/1", mailer / "node.conf"});
    ASSERT_NE(poll.Wait(), -1);
  }
  const TOutcome binkd = outcome(mailer.Path());
  ASSERT_EQ(fixtures::ListNames(mailer / "peer/in").size(), 4u) << peer.Output();

  // The same outbound through the send run.
  peers::TSmtpSink sink;
  ASSERT_TRUE(sink.Running());
  build(root.Path());
  Configuration.OutboundDir = root / "out";
  Redirect("2:230/1 one@example.org Node One");
  ASSERT_TRUE(Send(sink.Port()));
  const TOutcome ours = outcome(root.Path());

  EXPECT_EQ(ours.files, binkd.files);
  EXPECT_EQ(ours.files, (std::vector<std::string>{"b.zip", "c.zip"}));
  EXPECT_EQ(ours.truncated, 0u);
  EXPECT_EQ(binkd.truncated, 0u);
  EXPECT_TRUE(ours.liveLines.empty());
  EXPECT_TRUE(binkd.liveLines.empty());
  EXPECT_EQ(binkd.outbound, std::vector<std::string>{});
  EXPECT_EQ(ours.outbound, std::vector<std::string>{"00e60001.flo"});
  EXPECT_EQ(fixtures::ReadBytes(root / "out/00e60001.flo"), TextLines({"~" + root / "files/old.zip"}));
}

// A stop request in the middle of a 10 MiB attachment ends the mail after
// its current line: no "250", nothing booked, no QUIT.
TEST_F(SendMailTest, AStopRequestInTheMiddleOfALargeAttachment) {
  Redirect("2:230/1 one@example.org Node One");
  fixtures::WriteSized(At("FILES/BIG.ZIP"), 10 << 20);
  const std::string flow = TextLines({"C:\\FILES\\BIG.ZIP"});
  root.Write("OUT/00E60001.FLO", flow);
  TSmtpScript script;
  std::atomic<bool> stopped{false};
  script.OnContent = [&](int64_t bytes) {
    if (bytes > (4 << 20) && !stopped.exchange(true)) session->Abort("stop requested");
  };
  peers::TScriptedServer server(std::ref(script));

  ASSERT_TRUE(Send(server.Port(), 10));

  EXPECT_TRUE(stopped);
  EXPECT_TRUE(HasLine("-- Error sending aborting!"));
  EXPECT_FALSE(HasLine("-- Message sent!"));
  EXPECT_FALSE(script.SawEnd);  // the mail was never completed
  EXPECT_EQ(root.Read("OUT/00E60001.FLO"), flow);
  EXPECT_EQ(Names("OUT"), std::vector<std::string>{"00E60001.FLO"});
  EXPECT_FALSE(script.SawQuit);
  server.Stop();
}

// A long send renews its busy file's time well within a minute, so that a
// mailer's age rule for busy files left by a crash never takes it: the
// server stops reading for longer than the renewal interval, and at the
// end of the data the busy file is young again.
TEST_F(SendMailTest, ALongSendRenewsItsBusyFile) {
  Redirect("2:230/1 one@example.org Node One");
  fixtures::WriteSized(At("FILES/BIG.ZIP"), 32 << 20);
  root.Write("OUT/00E60001.FLO", TextLines({"C:\\FILES\\BIG.ZIP"}));
  TSmtpScript script;
  std::atomic<bool> stalled{false};
  std::atomic<int64_t> ageAtEnd{-1};
  script.OnContent = [&](int64_t bytes) {
    if (bytes < (1 << 20) || stalled.exchange(true)) return;
    SetModified("OUT/00e60001.bsy", time(nullptr) - 7200);
    // The server's own pace, not a synchronisation: it reads nothing for
    // longer than the renewal interval while the client has much left.
    std::this_thread::sleep_for(std::chrono::seconds(31));
  };
  script.OnEnd = [&] {
    struct stat st;
    if (stat(At("OUT/00e60001.bsy").c_str(), &st) == 0) ageAtEnd = time(nullptr) - st.st_mtime;
  };
  peers::TScriptedServer server(std::ref(script));

  ASSERT_TRUE(Send(server.Port(), 90, 120000));

  EXPECT_TRUE(stalled);
  EXPECT_TRUE(HasLine("-- Message sent!"));
  EXPECT_GE(ageAtEnd.load(), 0);
  EXPECT_LT(ageAtEnd.load(), 60);
  server.Stop();
}

// The wait for the server's acceptance renews the busy file too: the server
// holds its answer to the end of the data for longer than the renewal
// interval, and when it answers the busy file is young again.
TEST_F(SendMailTest, ALongWaitForTheAcceptanceRenewsTheBusyFile) {
  Redirect("2:230/1 one@example.org Node One");
  fixtures::WriteSized(At("FILES/SMALL.ZIP"), 4096);
  root.Write("OUT/00E60001.FLO", TextLines({"C:\\FILES\\SMALL.ZIP"}));
  TSmtpScript script;
  std::atomic<int64_t> ageAtAnswer{-1};
  script.OnEnd = [&] {
    SetModified("OUT/00e60001.bsy", time(nullptr) - 7200);
    // The server's own pace, not a synchronisation: it answers later than
    // the renewal interval.
    std::this_thread::sleep_for(std::chrono::seconds(31));
    struct stat st;
    if (stat(At("OUT/00e60001.bsy").c_str(), &st) == 0) ageAtAnswer = time(nullptr) - st.st_mtime;
  };
  peers::TScriptedServer server(std::ref(script));

  ASSERT_TRUE(Send(server.Port(), 90, 120000));

  EXPECT_TRUE(HasLine("-- Message sent!"));
  EXPECT_GE(ageAtAnswer.load(), 0);
  EXPECT_LT(ageAtAnswer.load(), 60);
  server.Stop();
}

// x.bin and X.BIN side by side: the file that a flow line, a list-file line
// or an attach subject spells is the one mailed and deleted; the other stays
// with its own bytes, and the source loses only the name of the file sent.
TEST_F(SendMailTest, TheSpellingASourceGivesIsTheFileWhenBothCasesExist) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  struct Case {
    const char* source;
    std::function<void()> write;
    std::function<void()> checkBooked;
  };
  const std::vector<Case> cases = {
      {"flow file",
       [&] { root.Write("OUT/00E60096.FLO", TextLines({"^C:\\FILES\\x.bin"})); },
       [&] { EXPECT_EQ(Names("OUT"), std::vector<std::string>{}); }},
      {"list file",
       [&] {
         Configuration.VfidoDir = "C:\\VFIDO\\";
         fixtures::TPacket packet;
         fixtures::TPackedMessage message;
         message.Attribute = fixtures::attrFileAttached;
         packet.Messages.push_back(message);
         root.Write("VFIDO/00000001.PKT", packet.Bytes());
         root.Write("VFIDO/00000001.LST", TextLines({"^C:\\FILES\\x.bin"}));
       },
       [&] { EXPECT_EQ(Names("VFIDO"), std::vector<std::string>{}); }},
      {"attach subject",
       [&] {
         Configuration.NetmailDir = "C:\\NETMAIL\\";
         fixtures::TStoredMessage message;
         message.Subject = "C:\\FILES\\x.bin";
         message.Attribute = fixtures::attrLocal | fixtures::attrFileAttached;
         message.Text = fixtures::Kludge("FLAGS", "KFS");  // no text of its own
         root.Write("NETMAIL/2.MSG", message.Bytes());
       },
       [&] {
         const std::string subject(root.Read("NETMAIL/2.MSG").c_str() + 72);
         EXPECT_EQ(subject.rfind("NETFERRY - Files sent ", 0), 0u) << subject;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Reset();
    Redirect("2:230/150 one@example.org Node One");
    root.Write("FILES/x.bin", "the lower-case file");
    root.Write("FILES/X.BIN", "THE UPPER-CASE FILE");
    c.write();
    const std::size_t before = smtp.Mails().size();
    ASSERT_TRUE(Send(smtp.Port()));

    EXPECT_FALSE(session->Aborted());
    const std::vector<std::string> mails = smtp.Mails();
    ASSERT_GT(mails.size(), before);
    std::vector<std::string> payloads;
    for (std::size_t i = before; i < mails.size(); ++i) {
      const TParsedMail mail = ParseMail(mails[i]);
      ASSERT_EQ(mail.Parts.size(), 2u);
      payloads.push_back(mail.Parts[1].Payload);
    }
    EXPECT_EQ(payloads, std::vector<std::string>{"the lower-case file"});
    EXPECT_FALSE(Exists("FILES/x.bin"));
    EXPECT_EQ(root.Read("FILES/X.BIN"), "THE UPPER-CASE FILE");
    c.checkBooked();
    ::unlink(At("FILES/X.BIN").c_str());
  }
}

// A file-attach message that a tosser flagged sent after the scan: its
// file is not mailed and the message is left as the tosser left it.
TEST_F(SendMailTest, AnAttachFlaggedSentAfterTheScanIsNotMailed) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  Configuration.NetmailDir = "C:\\NETMAIL\\";
  Redirect("2:230/150 one@example.org Node One");
  root.Write("FILES/A.ZIP", "A");
  fixtures::TStoredMessage message;
  message.Subject = "C:\\FILES\\A.ZIP";
  message.Attribute = fixtures::attrLocal | fixtures::attrFileAttached;
  root.Write("NETMAIL/2.MSG", message.Bytes());
  services_ = std::make_unique<peers::TServicesFile>(smtp.Port(), 0);
  Configure(true, "127.0.0.1", 10);
  ASSERT_TRUE(BuildSendTaskList());
  message.Attribute |= fixtures::attrSent;
  const std::string flagged = message.Bytes();
  root.Write("NETMAIL/2.MSG", flagged);

  ASSERT_TRUE(Run(true, SendTaskBody));

  EXPECT_TRUE(HasLine("-- Already sent by the mailer: C:\\FILES\\A.ZIP"));
  EXPECT_FALSE(session->Incomplete());
  EXPECT_TRUE(smtp.Mails().empty());
  EXPECT_EQ(root.Read("NETMAIL/2.MSG"), flagged);
  EXPECT_TRUE(Exists("FILES/A.ZIP"));
}

// The mailer at the moments a real run cannot hit on demand, made through
// the file layer's seam: just before one of our busy files is created it
// acts on the outbound as binkd would. Whatever it sent is not mailed
// again, nothing of it is booked, no flow file comes back, and no mail
// goes without its file.
TEST_F(SendMailTest, WhatAMailerSentBeforeTheLockIsNotMailedAgain) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  struct Case {
    const char* what;
    int atLock;  // the how-manieth creation of our busy file
    std::function<void()> mailer;
    std::vector<std::string> lines;      // each written once
    std::vector<std::string> mailed;     // attachment payloads, in order
    std::vector<std::string> outbound;   // what the outbound holds at the end
    std::string flow;                    // the flow file at the end ("" when gone)
  };
  const std::vector<Case> cases = {
      {"a line sent and marked after the scan, before the first lock", 1,
       [this] {
         // binkd overwrites the first byte of a sent line with "~".
         root.Write("OUT/00E60001.FLO", TextLines({"~C:\\FILES\\A.ZIP", "^C:\\FILES\\B.ZIP"}));
         ::unlink(At("FILES/A.ZIP").c_str());
       },
       {"-- Already sent by the mailer: C:\\FILES\\A.ZIP"},
       {"B", "packet"},
       {"00E60001.FLO"},
       TextLines({"~C:\\FILES\\A.ZIP"})},
      {"a line removed by a rewrite after the scan", 1,
       [this] { root.Write("OUT/00E60001.FLO", TextLines({"^C:\\FILES\\B.ZIP"})); },
       {"-- Already sent by the mailer: C:\\FILES\\A.ZIP"},
       {"B", "packet"},
       {},
       ""},
      {"the node taken between two mails: all of it sent", 2,
       [this] {
         ::unlink(At("FILES/B.ZIP").c_str());
         ::unlink(At("OUT/00E60001.OUT").c_str());
         ::unlink(At("OUT/00E60001.FLO").c_str());
       },
       {"-- Already sent by the mailer: C:\\FILES\\B.ZIP", "-- Already sent by the mailer: C:\\OUT\\00E60001.OUT"},
       {"A"},
       {},
       ""},
      {"the node held by the mailer at the second lock", 2,
       [this] { root.Write("OUT/00e60001.bsy", ""); },
       {"--   Busy file found skipping (C:\\OUT\\00e60001.bsy)"},
       {"A"},
       {"00E60001.FLO", "00E60001.OUT", "00e60001.bsy"},
       // Still held at the end of the run: the sent line stays marked in
       // place, as binkd marks one, and the file is not rewritten under it.
       TextLines({"~C:\\FILES\\A.ZIP", "^C:\\FILES\\B.ZIP"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Redirect("2:230/1 one@example.org Node One");
    root.Write("FILES/A.ZIP", "A");
    root.Write("FILES/B.ZIP", "B");
    root.Write("OUT/00E60001.OUT", "packet");
    root.Write("OUT/00E60001.FLO", TextLines({"^C:\\FILES\\A.ZIP", "^C:\\FILES\\B.ZIP"}));
    int locks = 0;
    std::vector<std::string> created;
    platform::files::SetBeforeCreateNew([&](const std::string& path) {
      created.push_back(path.substr(path.rfind('/') + 1));
      if (path.ends_with("/00e60001.bsy") && ++locks == c.atLock) c.mailer();
    });
    const std::size_t before = smtp.Mails().size();
    const bool sent = Send(smtp.Port());
    platform::files::ClearFaults();
    ASSERT_TRUE(sent);

    EXPECT_FALSE(session->Aborted());
    EXPECT_FALSE(session->Incomplete());  // a mailer's send is no work left undone
    const std::vector<std::string> lines = Lines(true);
    for (const std::string& line : c.lines) EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    std::vector<std::string> mailed;
    const std::vector<std::string> mails = smtp.Mails();
    for (std::size_t i = before; i < mails.size(); ++i) {
      const TParsedMail mail = ParseMail(mails[i]);
      ASSERT_EQ(mail.Parts.size(), 2u);  // never without its file
      mailed.push_back(mail.Parts[1].Payload);
    }
    EXPECT_EQ(mailed, c.mailed);
    EXPECT_EQ(Names("OUT"), c.outbound);
    EXPECT_EQ(Exists("OUT/00E60001.FLO") ? root.Read("OUT/00E60001.FLO") : "", c.flow);
    // Our busy files bear the name binkd locks the node with.
    for (const std::string& name : created)
      if (name.ends_with(".bsy") || name.ends_with(".BSY")) {
        EXPECT_EQ(name, "00e60001.bsy");
      }
    ::unlink(At("OUT/00e60001.bsy").c_str());
  }
}

// netferry and a real binkd on one outbound. netferry mails a large file to
// an SMTP server that stops reading while binkd, sharing the outbound,
// (a) polls the remote node or (b) answers the remote node's call; or the
// same happens before netferry's first lock (the server holds back its
// greeting, after the list was built). In a lower-case and an upper-case
// outbound every file reaches the remote node exactly once, by mail or by
// binkd, no flow file outlives the run, and no mail goes without its file.
// With NETFERRY_BINKD_RECORD set, the first run of (b) during the large
// file leaves both programs' lines in that file.
TEST_F(SendMailTest, SharingTheOutboundWithBinkd) {
  enum class TCall { Poll, CallIn };
  enum class TWhen { DuringTheLargeFile, BeforeTheFirstLock };
  bool recorded = false;
  for (const TCall call : {TCall::Poll, TCall::CallIn})
    for (const TWhen when : {TWhen::DuringTheLargeFile, TWhen::BeforeTheFirstLock})
      for (const std::string& outName : {std::string("out"), std::string("OUT")}) {
        const std::string what = std::string(call == TCall::Poll ? "(a) binkd polls" : "(b) the remote calls in") +
                                 (when == TWhen::DuringTheLargeFile ? " during the large file" : " before the lock") +
                                 ", outbound " + outName;
        SCOPED_TRACE(what);
        Reset();
        peers::TTempDir mailer;
        const std::string outbound = mailer / outName;
        for (const std::string& d : {outName, std::string("files"), std::string("in"), std::string("tin"),
                                    std::string("remote/out"), std::string("remote/in"), std::string("remote/tin")})
          fixtures::MakeDirs(mailer / d);
        // The files of 2:230/150: three on a flow line each, and a packet.
        std::vector<std::pair<std::string, std::string>> originals;  // path, bytes
        auto original = [&](const std::string& path, std::size_t size, uint32_t seed) {
          std::string bytes(size, '\0');
          for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
          fixtures::WriteBytes(path, bytes);
          originals.emplace_back(path, bytes);
        };
        original(mailer / "files/big.bin", 8 << 20, 1);
        original(mailer / "files/small1.bin", 3000, 2);
        original(mailer / "files/small2.bin", 5001, 3);
        original(outbound + "/00e60096.out", 400, 4);
        fixtures::WriteBytes(outbound + "/00e60096.flo",
                             TextLines({"^" + mailer / "files/big.bin", "^" + mailer / "files/small1.bin",
                                        "^" + mailer / "files/small2.bin"}, "\n"));

        // Our node 2:230/1 on the shared outbound, the remote node 2:230/150.
        peers::TPortLock ourPort, remotePort;
        auto config = [&](const std::string& own, const std::string& out, const std::string& base,
                          const std::string& other, uint16_t port, uint16_t otherPort, const std::string& log) {
          return "domain fidonet " + out + " 2\naddress " + own + "@fidonet\nsysname \"t\"\nsysop \"t\"\n"
                 "location \"t\"\nnodeinfo 115200,TCP,BINKP\nlog " + log + "\nloglevel 6\nconlog 4\n"
                 "pid-file " + log + ".pid\ninbound " + base + "/in\ninbound-nonsecure " + base + "/in\n"
                 "temp-inbound " + base + "/tin\nbindaddr 127.0.0.1\niport " + std::to_string(port) +
                 "\nnode " + other + "@fidonet 127.0.0.1:" + std::to_string(otherPort) + " -\n";
        };
        mailer.Write("our.conf", config("2:230/1", outbound, mailer.Path(), "2:230/150", ourPort.Port(),
                                        remotePort.Port(), mailer / "our.log"));
        mailer.Write("remote.conf", config("2:230/150", mailer / "remote/out", mailer / "remote", "2:230/1",
                                           remotePort.Port(), ourPort.Port(), mailer / "remote.log"));
        const bool poll = call == TCall::Poll;
        peers::TChildProcess server({"/usr/sbin/binkd", "-s", mailer / (poll ? "remote.conf" : "our.conf")});
        ASSERT_TRUE(server.Started());
        bool listening = false;
        while (!listening) {
          const std::optional<std::string> line = server.ReadLine();
          if (!line) break;
          listening = line->find("listen on") != std::string::npos;
        }
        ASSERT_TRUE(listening) << server.Output();

        std::atomic<bool> called{false};
        int callStatus = -1;
        std::size_t linesAtCall = 0;  // netferry's lines when binkd's session had ended
        auto callNow = [&] {
          if (called.exchange(true)) return;
          peers::TChildProcess caller(poll ? std::vector<std::string>{"/usr/sbin/binkd", "-p", "-P", "2:230/150",
                                                                      mailer / "our.conf"}
                                           : std::vector<std::string>{"/usr/sbin/binkd", "-p", "-P", "2:230/1",
                                                                      mailer / "remote.conf"});
          callStatus = caller.Wait();
          // The caller ends with its own session; the answering binkd's
          // session process may still hold its busy file for the node.
          // Its manager notes that process's end ("rc(PID)=CODE"), which
          // comes after the busy files are gone.
          if (!poll) {
            bool answeredEnded = false;
            while (!answeredEnded) {
              const std::optional<std::string> line = server.ReadLine();
              if (!line) break;
              answeredEnded = line->find(" rc(") != std::string::npos;
            }
            EXPECT_TRUE(answeredEnded) << server.Output();
          }
          linesAtCall = Lines(true).size();
        };
        TSmtpScript script;
        script.Keep = true;
        if (when == TWhen::DuringTheLargeFile)
          script.OnContent = [&](int64_t bytes) {
            if (bytes > (1 << 20)) callNow();
          };
        else
          script.BeforeGreeting = callNow;
        peers::TScriptedServer smtp(std::ref(script));
        Configuration.OutboundDir = UpperCase(outbound);  // folder settings are stored upper case
        Redirect("2:230/150 remote@example.org Remote Node");

        services_.reset();
        services_ = std::make_unique<peers::TServicesFile>(smtp.Port(), 0);
        Configure(true, "127.0.0.1", 60);
        log.Clear();
        ASSERT_TRUE(BuildSendTaskList());
        const std::vector<std::string> scanLines = Lines(true);
        ASSERT_TRUE(Run(true, SendTaskBody, 60000));
        smtp.Stop();
        server.Stop();

        EXPECT_TRUE(called);
        EXPECT_EQ(callStatus, 0);
        EXPECT_FALSE(session->Aborted());
        EXPECT_FALSE(session->Incomplete());
        // Each file exactly once: by mail (with its file) or by binkd.
        std::vector<int> mailed(originals.size()), received(originals.size());
        auto which = [&](const std::string& bytes) {
          for (std::size_t i = 0; i < originals.size(); ++i)
            if (originals[i].second == bytes) return static_cast<int>(i);
          return -1;
        };
        for (const std::string& mail : script.Kept) {
          const TParsedMail parsed = ParseMail(mail);
          ASSERT_EQ(parsed.Parts.size(), 2u);
          const int i = which(parsed.Parts[1].Payload);
          ASSERT_GE(i, 0) << "a mail whose attachment is none of the files";
          ++mailed[i];
        }
        for (const std::string& name : fixtures::ListNames(mailer / "remote/in")) {
          const int i = which(fixtures::ReadBytes(mailer / ("remote/in/" + name)));
          ASSERT_GE(i, 0) << name;
          ++received[i];
        }
        for (std::size_t i = 0; i < originals.size(); ++i) {
          SCOPED_TRACE(originals[i].first);
          EXPECT_EQ(mailed[i] + received[i], 1);
          // Under our lock binkd leaves the node alone; before it, binkd
          // sends everything and nothing goes again.
          EXPECT_EQ(mailed[i], when == TWhen::DuringTheLargeFile ? 1 : 0);
        }
        const std::vector<std::string> lines = Lines(true);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("-- Already sent by the mailer: "); }),
                  when == TWhen::DuringTheLargeFile ? 0 : 4);
        // The files went (all were "^"), and of the node's outbound files
        // no flow file, packet or busy file is left: only binkd's own flags.
        EXPECT_EQ(fixtures::ListNames(mailer / "files"), std::vector<std::string>{});
        for (const std::string& name : fixtures::ListNames(outbound)) {
          const std::string upper = UpperCase(name);
          EXPECT_FALSE(upper.ends_with(".FLO") || upper.ends_with(".OUT") || upper.ends_with(".BSY")) << name;
        }
        const std::string ourLog = fixtures::ReadBytes(mailer / "our.log");
        const std::string remoteLog = fixtures::ReadBytes(mailer / "remote.log");
        if (when == TWhen::DuringTheLargeFile) {
          // A poll passes a busy node over without calling; an answered call
          // finds the node busy.
          if (poll)
            EXPECT_EQ(ourLog.find("call to 2:230/150"), std::string::npos) << ourLog;
          else
            EXPECT_NE(ourLog.find("00e60096.bsy: File exists"), std::string::npos) << ourLog;
        }
        const char* record = std::getenv("NETFERRY_BINKD_RECORD");
        if (record && !recorded && !poll && when == TWhen::DuringTheLargeFile) {
          recorded = true;
          std::string text = "# " + what + "\n\n## netferry (SendActivity: the list, then the send task)\n\n";
          for (const std::string& l : scanLines) text += "SendActivity " + l + "\n";
          for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == linesAtCall) text += "   (binkd's session with the remote node ran and ended here)\n";
            text += "SendActivity " + lines[i] + "\n";
          }
          text += "\n## binkd of our node 2:230/1, answering (" + mailer / "our.log" + ")\n" + ourLog;
          text += "\n## binkd of the remote node 2:230/150, calling (" + mailer / "remote.log" + ")\n" + remoteLog;
          fixtures::WriteBytes(record, text);
        }
      }
}

}  // namespace
