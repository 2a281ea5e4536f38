// Whole send runs: the send list built from a temporary outbound, then
// delivered by SendMail to aiosmtpd (every stored mail parsed by Python's
// email package) or to a scripted server for the faults no real server
// makes on demand. Real clock; only bounds are asserted.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/outbound/SendList.h"
#include "netferry/sending/SendMail.h"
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
    if (!BuildList()) return false;
    return Run(true, SendMail, boundMs);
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

  EXPECT_FALSE(session->Aborted);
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
  for (int i = 0; i < SendList.Count; ++i) EXPECT_EQ(SendList.Entries[i].Status, 2);
  const std::vector<std::string> lines = Lines(true);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("-- Message sent!")), 2);
  EXPECT_TRUE(HasLine("-- Deleting: C:\\FILES\\NODELIST.ZIP"));
  EXPECT_TRUE(HasLine("<- 221 Bye"));
}

// What is held back: today's small day bundle and a packet whose busy file
// a mailer holds (silently); a file that vanished after the list was built
// goes as a mail without attachment and is not booked. No busy file of ours
// stays behind.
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
  ASSERT_TRUE(BuildList());
  ::unlink(At("FILES/GONE.ZIP").c_str());
  ASSERT_TRUE(Run(true, SendMail));

  EXPECT_FALSE(session->Aborted);
  EXPECT_TRUE(HasLine("--   Minimum mail size found skipping (0000FFFE.MO0)"));
  EXPECT_TRUE(HasLine("--   Minimum mail size found skipping (0000FFFC.TH3)"));
  EXPECT_FALSE(HasLine("--   Minimum mail size found skipping (0000FFFD.WE2)"));
  EXPECT_TRUE(HasLine("-- Unable to open C:\\FILES\\GONE.ZIP"));
  EXPECT_TRUE(session->Incomplete);  // an unattended run ends with the send's code
  const std::vector<std::string> mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 3u);  // TU1, WE2, and GONE without its attachment
  EXPECT_EQ(ParseMail(mails[2]).Parts.size(), 1u);
  EXPECT_TRUE(Exists("FILES/0000FFFE.MO0"));
  EXPECT_TRUE(Exists("OUT/00E60002.OUT"));
  EXPECT_TRUE(Exists("OUT/00E60002.BSY"));  // the mailer's, left alone
  EXPECT_EQ(root.Read("OUT/00E60001.FLO"), TextLines({"C:\\FILES\\0000FFFE.MO0", "C:\\FILES\\0000FFFC.TH3"}));
  EXPECT_EQ(root.Read("OUT/00E60003.FLO"), TextLines({"C:\\FILES\\GONE.ZIP"}));
  for (const std::string& name : Names("OUT"))
    EXPECT_TRUE(name == "00E60002.BSY" || name.find(".BSY") == std::string::npos) << name;
}

TEST_F(SendMailTest, AListedFileWhoseFlowFileIsBusyIsSkippedWithALine) {
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  Redirect("2:230/1 one@example.org Node One");
  fixtures::WriteSized(At("FILES/A.ZIP"), 100);
  root.Write("OUT/00E60001.FLO", TextLines({"C:\\FILES\\A.ZIP"}));
  root.Write("OUT/00E60001.BSY", "");

  ASSERT_TRUE(Send(smtp.Port()));

  EXPECT_TRUE(HasLine("--   Busy file found skipping (C:\\OUT\\00E60001.BSY)"));
  EXPECT_TRUE(smtp.Mails().empty());
  EXPECT_EQ(SendList.Entries[0].Status, 3);
  EXPECT_TRUE(Exists("OUT/00E60001.BSY"));
  EXPECT_TRUE(Exists("OUT/00E60001.FLO"));

  // With DISABLEBUSYFILES the file goes, and after the mail the busy files
  // of its entries are removed all the same.
  Configuration.UseBusyFiles = false;
  ASSERT_TRUE(Send(smtp.Port()));
  EXPECT_EQ(smtp.Mails().size(), 1u);
  EXPECT_FALSE(Exists("OUT/00E60001.BSY"));
  EXPECT_FALSE(Exists("OUT/00E60001.FLO"));
}

// A scripted SMTP server: the usual answers, with one step changed.
struct TSmtpScript {
  std::string Rcpt = "250 OK";
  std::string Data = "354 Go ahead";
  bool CloseInData = false;  // close after the first content lines
  std::string Final = "250 OK";  // empty: never answer; "close": close without an answer
  std::atomic<int64_t> ContentBytes{0};
  std::atomic<bool> SawRsetAfterRcpt{false};
  std::atomic<bool> SawEnd{false};
  std::atomic<bool> SawQuit{false};
  std::function<void(int64_t)> OnContent;

  void operator()(peers::TConnection& c) {
    c.Send("220 script.test ESMTP\r\n");
    bool afterRcpt = false;
    while (auto line = c.ReadLine()) {
      const std::string command = line->substr(0, 4);
      if (command == "RCPT") {
        afterRcpt = true;
        c.Send(Rcpt + "\r\n");
      } else if (command == "RSET") {
        if (afterRcpt) SawRsetAfterRcpt = true;
        c.Send("250 OK\r\n");
      } else if (command == "DATA") {
        c.Send(Data + "\r\n");
        if (Data.substr(0, 3) != "354") continue;
        while (auto content = c.ReadLine()) {
          ContentBytes += static_cast<int64_t>(content->size());
          if (OnContent) OnContent(ContentBytes);
          if (CloseInData && ContentBytes > 1000) return c.Close();
          if (*content == ".\r\n") {
            SawEnd = true;
            break;
          }
        }
        if (Final.empty()) return c.WaitForStop();
        if (Final == "close") return c.Close();
        c.Send(Final + "\r\n");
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

// Nothing is booked without a "250" for the mail, every busy file goes and
// the run ends with the error line. A refusal after the data, in one line
// or several, and a connection closed after it are the answer: the run acts
// on them at once, not after NETTIMEOUT.
TEST_F(SendMailTest, FaultsOfTheServerBookNothing) {
  constexpr uint16_t LongTimeout = 60;
  struct Case {
    const char* what;
    std::function<void(TSmtpScript&)> set;
    bool contentSent;
    bool prompt = false;  // ends well before a long NETTIMEOUT
  };
  for (const Case& c : {
           Case{"refused recipient", [](TSmtpScript& s) { s.Rcpt = "550 No such user"; }, false},
           Case{"421 to DATA", [](TSmtpScript& s) { s.Data = "421 Going down"; }, false},
           Case{"close during DATA", [](TSmtpScript& s) { s.CloseInData = true; }, true},
           Case{"452 after the data", [](TSmtpScript& s) { s.Final = "452 No room"; }, true, true},
           Case{"554 after the data", [](TSmtpScript& s) { s.Final = "554 Rejected"; }, true, true},
           Case{"451 in two lines", [](TSmtpScript& s) { s.Final = "451-Try again\r\n451 later"; }, true, true},
           Case{"close after the data", [](TSmtpScript& s) { s.Final = "close"; }, true, true},
           Case{"stall before 250", [](TSmtpScript& s) { s.Final = ""; }, true},
       }) {
    SCOPED_TRACE(c.what);
    Reset();
    Redirect("2:230/1 one@example.org Node One");
    WriteBinary("FILES/A.ZIP", 20000);
    const std::string flow = TextLines({"^C:\\FILES\\A.ZIP"});
    root.Write("OUT/00E60001.FLO", flow);
    TSmtpScript script;
    c.set(script);
    peers::TScriptedServer server(std::ref(script));
    const int64_t started = platform::clock::SteadyMs();

    ASSERT_TRUE(Send(server.Port(), c.prompt ? LongTimeout : 2));

    if (c.prompt) {
      EXPECT_LT(platform::clock::SteadyMs() - started, LongTimeout * 1000 / 3);
      EXPECT_TRUE(script.SawEnd);
    }
    EXPECT_TRUE(session->Aborted);
    EXPECT_TRUE(HasLine("-- Error sending aborting!"));
    EXPECT_FALSE(HasLine("-- Message sent!"));
    EXPECT_EQ(root.Read("OUT/00E60001.FLO"), flow);
    EXPECT_TRUE(Exists("FILES/A.ZIP"));
    EXPECT_EQ(Names("OUT"), std::vector<std::string>{"00E60001.FLO"});  // no busy file left
    EXPECT_EQ(SendList.Entries[0].Status, 1);
    EXPECT_EQ(script.ContentBytes > 0, c.contentSent);
    if (!c.contentSent) {
      EXPECT_TRUE(script.SawRsetAfterRcpt);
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

    EXPECT_FALSE(session->Aborted);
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

// A listed file whose name becomes a link to a device while an earlier
// mail goes is not opened: no endless content, the mail goes without it,
// its line stays and the run says it did not complete.
TEST_F(SendMailTest, AFileTurnedIntoADeviceLinkIsNotSent) {
  Redirect("2:230/1 one@example.org Node One");
  WriteBinary("FILES/A.BIN", 3000);
  WriteBinary("FILES/B.BIN", 3000);
  root.Write("OUT/00E60001.FLO", TextLines({"^C:\\FILES\\A.BIN", "^C:\\FILES\\B.BIN"}));
  TSmtpScript script;
  std::atomic<bool> swapped{false};
  script.OnContent = [&](int64_t) {
    if (swapped.exchange(true)) return;
    ::unlink(At("FILES/B.BIN").c_str());
    EXPECT_EQ(::symlink("/dev/zero", At("FILES/B.BIN").c_str()), 0);
  };
  peers::TScriptedServer server(std::ref(script));

  ASSERT_TRUE(Send(server.Port(), 10));

  EXPECT_TRUE(swapped);
  EXPECT_FALSE(session->Aborted);
  EXPECT_TRUE(session->Incomplete);
  EXPECT_LT(script.ContentBytes, 100000);
  EXPECT_TRUE(HasLine("-- Unable to open C:\\FILES\\B.BIN"));
  EXPECT_FALSE(Exists("FILES/A.BIN"));
  EXPECT_EQ(root.Read("OUT/00E60001.FLO"), TextLines({"^C:\\FILES\\B.BIN"}));
  server.Stop();
}

// The same faults made by Postfix's smtp-sink; a sink that takes the mail
// gets it booked.
TEST_F(SendMailTest, SmtpSinkFaultsBookNothingAndItsAcceptanceBooks) {
  struct Case {
    std::vector<std::string> options;
    bool booked;
  };
  for (const Case& c : {Case{{"-r", "RCPT"}, false}, Case{{"-Q", "DATA"}, false}, Case{{"-q", "DATA"}, false},
                        Case{{"-f", "."}, false}, Case{{}, true}}) {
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
    EXPECT_EQ(HasLine("-- Error sending aborting!"), !c.booked);
    EXPECT_EQ(session->Aborted.load(), !c.booked);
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
    if (bytes > (4 << 20) && !stopped.exchange(true)) session->Aborted = true;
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

}  // namespace
