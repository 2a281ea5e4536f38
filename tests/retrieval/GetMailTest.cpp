// The POP3 session of the receive side against a scripted server: the
// dialogue, the numbering of the saved copies and HIGHEST.DAT, DELE only
// for a mail read to its end, the bounded header read, the reader's long
// lines and byte-stuffing, and every way a retrieval can be cut short.
#include <algorithm>
#include <future>
#include <iterator>
#include <random>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "netferry/retrieval/GetMail.h"
#include "netferry/tasks/SessionTasks.h"
#include "netferry/retrieval/MessageReader.h"
#include "netferry/retrieval/SavedMessages.h"
#include "netferry/retrieval/UniqueName.h"
#include "tests/retrieval/Pop3Script.h"
#include "platform/files/Files.h"
#include "platform/runtime/Settings.h"
#include "tests/sessions/SessionFixture.h"

namespace {

using TLines = std::vector<std::string>;

std::string HighestBytes(int32_t n) {
  const uint32_t v = static_cast<uint32_t>(n);
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

std::string Mail(const std::string& from, const std::string& body) {
  return "From: " + from + "\r\nTo: node@example.org\r\nSubject: test\r\n\r\n" + body;
}

// A MIME mail with one Base64 attachment of 64 KiB named DATA.BIN.
std::string AttachmentMail(const std::string& from = "a@b", const std::string& name = "DATA.BIN") {
  std::string body =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\n"
      "Content-Type: text/plain\r\n\r\ntext\r\n--XX\r\nContent-Type: application/octet-stream; name=\"" + name + "\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  for (int i = 0; i < 1150; ++i) body += std::string(76, 'A') + "\r\n";
  return Mail(from, body + "--XX--\r\n");
}

bool Has(const TLines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class GetMailTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    fixtures::MakeDirs(dir / "MAIL");
    fixtures::MakeDirs(dir / "IN");
  }
  // Runs GetMail against the script with a time-out of timeout seconds.
  void Retrieve(TPop3Script& pop3, uint16_t timeout = 5, const std::function<void()>& during = nullptr) {
    peers::TScriptedServer server(pop3.Script());
    peers::TServicesFile services(0, server.Port());
    Configure(false, "127.0.0.1", timeout);
    Configuration.PopUserName = "user";
    Configuration.PopPassword = "secret";
    if (Configuration.SaveEmailDir.empty()) Configuration.SaveEmailDir = dir / "MAIL" + "\\";
    Configuration.InboundDir = dir / "IN" + "\\";
    Configuration.EmailArrived = dir / "ARRIVED.FLG";
    Start(false, GetTaskBody);
    if (during) during();
    ASSERT_TRUE(Finish());
  }
  std::string Saved(int n) const { return dir.Read("MAIL/" + SavedMessageName(n)); }
  TLines Saved() const { return fixtures::ListNames(dir / "MAIL"); }
  bool Arrived() const { return Has(fixtures::ListNames(dir.Path()), "ARRIVED.FLG"); }

  peers::TTempDir dir;
};

}  // namespace

TEST_F(GetMailTest, ThreeMailsOfWhichTheSecondIsSkipped) {
  Configuration.FromFilters.Entries[0] = "FIDO";
  Configuration.FromFilters.Count = 1;
  dir.Write("MAIL/HIGHEST.DAT", HighestBytes(41));
  // Lines that begin with a dot arrive stuffed and are saved as they were.
  const std::string first = Mail("Sysop <sysop@fido.example>", "..x\r\n.\r\n.hidden\r\nend\r\n");
  const std::string third = AttachmentMail("fido@example.org");
  TPop3Script pop3;
  pop3.Messages = {first, Mail("other@example.org", "second\r\n"), third};
  const platform::TPlatformSettings settings = platform::Settings();
  platform::Settings().ProgramDir = dir.Path();
  OpenLog(TSide::Receive);
  Retrieve(pop3);
  CloseLog(TSide::Receive);
  platform::Settings() = settings;
  EXPECT_FALSE(session->Aborted());
  const TLines commands = pop3.Commands();
  const TLines dele = [&] {
    TLines d;
    std::copy_if(commands.begin(), commands.end(), std::back_inserter(d), [](auto& c) { return c.rfind("DELE", 0) == 0; });
    return d;
  }();
  EXPECT_EQ(dele, (TLines{"DELE 1", "DELE 3"}));
  EXPECT_FALSE(pop3.Received("RETR 2"));
  EXPECT_EQ(commands.back(), "QUIT");
  EXPECT_EQ(Saved(), (TLines{"00000042.TXT", "00000043.TXT", "HIGHEST.DAT"}));
  EXPECT_EQ(Saved(42), first);
  // The copy leaves out the blank line before the decoded data.
  std::string copy = third;
  copy.erase(copy.find("base64\r\n\r\n") + 8, 2);
  EXPECT_EQ(Saved(43), copy);
  EXPECT_EQ(dir.Read("IN/DATA.BIN"), std::string(1150 * 57, '\0'));
  EXPECT_EQ(dir.Read("MAIL/HIGHEST.DAT"), HighestBytes(43));
  EXPECT_TRUE(Arrived());
  const TLines lines = Lines(false);
  std::size_t size = 0;
  for (const std::string& m : pop3.Messages) size += m.size();
  EXPECT_TRUE(Has(lines, "-- Messages waiting: 3 (" + std::to_string(size) + "b)"));
  const auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("-- Message 1 matched filter"), at("-- Skipping message 2"));
  EXPECT_LT(at("-- Skipping message 2"), at("-- Message 3 matched filter"));
  EXPECT_TRUE(Has(lines, "-- Message 3 matched filter"));
  // The lines of the message text reach the memo only, the password neither.
  EXPECT_TRUE(Has(lines, "-- Decoding DATA.BIN"));
  const std::string log = dir.Read("RECEIVE.LOG");
  EXPECT_NE(log.find("-> PASS [PASSWORD]\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-- Message 3 matched filter\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-> DELE 3\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("-- Decoding"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(GetMailTest, StatAnswers) {
  struct TCase {
    const char* Stat;
    TLines Expected;  // lines the log must hold
    bool Quit;
  };
  const TCase cases[] = {
      {"-ERR [AUTH] Authentication failed.", {"-- Could not connect (-ERR [AUTH] Authentication failed.)"}, false},
      {"+OK 0 0", {"<- No messages waiting", "-- Messages waiting: 0 (0b)"}, true},
      {"+OK", {"<- No messages waiting", "-- Messages waiting: 0 (0b)"}, true},
      // A control character from the server never reaches the log.
      {"-ERR no\x1b[2J", {"-- Could not connect (-ERR no?[2J)"}, false},
  };
  for (const TCase& c : cases) {
    TPop3Script pop3;
    pop3.Stat = c.Stat;
    Retrieve(pop3);
    const TLines lines = Lines(false);
    for (const std::string& l : c.Expected) EXPECT_TRUE(Has(lines, l)) << c.Stat << ": " << l;
    EXPECT_EQ(pop3.Received("QUIT"), c.Quit) << c.Stat;
    EXPECT_EQ(bool(session->Aborted()), !c.Quit) << c.Stat;
    // A refused log-in leaves HIGHEST.DAT alone; an empty mailbox rewrites it.
    EXPECT_EQ(dir.Read("MAIL/HIGHEST.DAT"), c.Quit ? HighestBytes(0) : "") << c.Stat;
    EXPECT_FALSE(Arrived());
    std::remove((dir / "MAIL/HIGHEST.DAT").c_str());
  }
}

TEST_F(GetMailTest, ServerWithoutTopRunsIntoTheTimeOutAndFetchesNothing) {
  Configuration.FilterAll = true;
  TPop3Script pop3;
  pop3.Messages = {Mail("a@b", "one\r\n"), Mail("a@b", "two\r\n")};
  pop3.Top = [](peers::TConnection& c, int) { return c.Send("-ERR unknown command\r\n"); };
  dir.Write("MAIL/HIGHEST.DAT", HighestBytes(7));
  const int64_t start = RealMs();
  Retrieve(pop3, 1);
  EXPECT_GE(RealMs() - start, 1000);
  EXPECT_TRUE(session->Aborted());
  EXPECT_FALSE(pop3.Received("RETR 1"));
  EXPECT_FALSE(pop3.Received("TOP 2 1"));
  EXPECT_FALSE(pop3.Received("QUIT"));
  EXPECT_EQ(Saved(), (TLines{"HIGHEST.DAT"}));
  EXPECT_EQ(dir.Read("MAIL/HIGHEST.DAT"), HighestBytes(7));
}

TEST_F(GetMailTest, AHeaderWithoutEndIsCutOffByLinesAndByTime) {
  Configuration.FilterAll = true;
  struct TCase {
    const char* Name;
    int DelayMs;  // between header lines
  };
  for (const TCase& t : {TCase{"flood", 0}, TCase{"slow", 200}}) {
    TPop3Script pop3;
    pop3.Messages = {Mail("a@b", "one\r\n")};
    pop3.Top = [&](peers::TConnection& c, int) {
      c.Send("+OK\r\n");
      for (int i = 0; i < 100000 && !c.Stopping(); ++i) {
        if (!c.Send("X-Header: " + std::to_string(i) + "\r\n")) return false;
        if (t.DelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(t.DelayMs));
      }
      return false;
    };
    const int64_t start = RealMs();
    Retrieve(pop3, 2);
    EXPECT_TRUE(session->Aborted()) << t.Name;
    EXPECT_TRUE(Has(Lines(false), "-- Header of message 1 too long, aborting")) << t.Name;
    EXPECT_FALSE(pop3.Received("RETR 1")) << t.Name;
    EXPECT_LT(RealMs() - start, 10000) << t.Name;
    if (t.DelayMs) {
      EXPECT_GE(RealMs() - start, 2000) << t.Name;
    }
  }
}

TEST_F(GetMailTest, FortyHeaderLinesOnlyTheFirstTwentyFiveAreExamined) {
  Configuration.FromFilters.Entries[0] = "FIDO";
  Configuration.FromFilters.Count = 1;
  auto header = [](int fromAt) {
    std::string h;
    for (int i = 1; i <= 40; ++i) h += i == fromAt ? "From: fido@example.org\r\n" : "X-Line: " + std::to_string(i) + "\r\n";
    return h + "\r\nbody\r\n";
  };
  TPop3Script pop3;
  pop3.Messages = {header(30), header(25)};
  Retrieve(pop3);
  EXPECT_FALSE(session->Aborted());
  const TLines lines = Lines(false);
  EXPECT_TRUE(Has(lines, "-- Skipping message 1"));
  EXPECT_TRUE(Has(lines, "-- Message 2 matched filter"));
  // The answers after the long header are each command's own.
  EXPECT_TRUE(Has(lines, "<- +OK 2 " + std::to_string(pop3.Messages[1].size())));
  EXPECT_EQ(Saved(1), pop3.Messages[1]);
  EXPECT_TRUE(pop3.Received("DELE 2"));
  EXPECT_FALSE(pop3.Received("DELE 1"));
}

TEST_F(GetMailTest, LongLinesComeInPiecesAndAPieceIsNeverTheEndLine) {
  Configuration.FilterAll = true;
  const std::string a600(600, 'a'), b255(255, 'b'), dotted = std::string(255, 'c') + ".";
  TPop3Script pop3;
  pop3.Messages = {Mail("a@b", a600 + "\r\n" + b255 + "\r\n" + dotted + "\r\nlast\r\n")};
  Retrieve(pop3);
  EXPECT_FALSE(session->Aborted());
  // 600 as 255, 255, 90; a line of exactly 255 stays one line; the "."
  // that a cut leaves on its own continues its line.
  EXPECT_EQ(Saved(1), Mail("a@b", a600.substr(0, 255) + "\r\n" + a600.substr(255, 255) + "\r\n" + a600.substr(510) +
                                      "\r\n" + b255 + "\r\n" + dotted.substr(0, 255) + "\r\n.\r\nlast\r\n"));
  EXPECT_TRUE(pop3.Received("DELE 1"));
}

// The reader's rules byte by byte over what the server sends: a CR ends a
// line, a LF is skipped, a line ends at 255 characters (a CR after the cut,
// LFs aside, ends that line), a stuffed "." comes off a line that began a
// server line, and a whole line of only "." ends the text. The copy holds
// each line and CR LF.
std::string CopyByTheRules(const std::string& wire) {
  std::string copy, line;
  std::size_t i = 0;
  bool whole = true;
  for (;;) {
    bool began = whole;
    whole = false;
    line.clear();
    if (!began) {
      while (i < wire.size() && wire[i] == '\n') ++i;
      if (i < wire.size() && wire[i] == '\r') {
        ++i;
        began = true;
      }
    }
    bool ended = false;
    while (i < wire.size() && !ended) {
      const char c = wire[i++];
      if (c == '\n') continue;
      if (c == '\r') {
        whole = ended = true;
      } else {
        line += c;
        ended = line.size() == 255;
      }
    }
    if (!ended || (began && whole && line == ".")) return copy;
    if (began && !line.empty() && line[0] == '.') line.erase(0, 1);
    copy += line + "\r\n";
  }
}

TEST_F(GetMailTest, LinesOfEveryShapeAcrossManyBlocksAsTheRulesSay) {
  Configuration.FilterAll = true;
  // Lengths around the 255 cut, stuffed dots, LFs inside lines, and enough
  // of them that lines straddle the reader's blocks.
  const std::size_t lengths[] = {0, 1, 2, 15, 16, 17, 76, 200, 253, 254, 255, 256, 300, 510, 511};
  std::mt19937 random(77);
  std::string body;
  while (body.size() < 300 * 1024) {
    std::string line(lengths[random() % std::size(lengths)], 'x');
    for (char& c : line) c = "abcXYZ09+/=-"[random() % 12];
    if (!line.empty() && random() % 6 == 0) line[0] = '.';
    if (line.size() > 2 && random() % 8 == 0) line[random() % line.size()] = '\n';
    body += line + "\r\n";
  }
  const std::string mail = Mail("a@b", body);
  TPop3Script pop3;
  pop3.Messages = {mail};
  Retrieve(pop3);
  EXPECT_FALSE(session->Aborted());
  const std::string expected = CopyByTheRules(TPop3Script::Stuffed(mail));
  ASSERT_GT(expected.size(), 300u * 1024);
  EXPECT_TRUE(Saved(1) == expected) << "the saved copy differs from the rules' lines";
  EXPECT_TRUE(pop3.Received("DELE 1"));
}

TEST_F(GetMailTest, ATakenNumberIsNeverOverwritten) {
  Configuration.FilterAll = true;
  dir.Write("MAIL/00000001.TXT", "older one");
  dir.Write("MAIL/00000005.TXT", "older five");
  TPop3Script pop3;
  pop3.Messages = {Mail("a@b", "new\r\n")};
  Retrieve(pop3);  // HIGHEST.DAT is missing: numbering starts at 1
  EXPECT_EQ(Saved(1), "older one");
  EXPECT_EQ(Saved(5), "older five");
  EXPECT_EQ(Saved(6), pop3.Messages[0]);
  EXPECT_EQ(dir.Read("MAIL/HIGHEST.DAT"), HighestBytes(6));
}

TEST_F(GetMailTest, PastTheLargestNumberTheCountGoesOnFromOne) {
  Configuration.FilterAll = true;
  struct TCase {
    int32_t Stored;     // in HIGHEST.DAT
    TLines Existing;    // copies already in the folder
    TLines New;         // the copies of this run's two mails
    int32_t Written;    // HIGHEST.DAT afterwards
  };
  const TCase cases[] = {
      // Past eight digits a name shows "?" and the last seven.
      {2147483646, {}, {"?7483647.TXT", "00000001.TXT"}, 1},
      {2147483647, {}, {"00000001.TXT", "00000002.TXT"}, 2},
      {2147483647, {"00000001.TXT", "00000002.TXT"}, {"00000003.TXT", "00000004.TXT"}, 4},
      // A record a wrapping count left negative counts as past the largest.
      {-2147483647 - 1, {}, {"00000001.TXT", "00000002.TXT"}, 2},
      {-1, {"00000001.TXT"}, {"00000002.TXT", "00000003.TXT"}, 3},
  };
  for (const TCase& c : cases) {
    const std::string what = std::to_string(c.Stored);
    for (const std::string& name : Saved()) std::remove((dir / ("MAIL/" + name)).c_str());
    dir.Write("MAIL/HIGHEST.DAT", HighestBytes(c.Stored));
    for (const std::string& name : c.Existing) dir.Write("MAIL/" + name, "older " + name);
    TPop3Script pop3;
    pop3.Messages = {Mail("a@b", "one\r\n"), Mail("a@b", "two\r\n")};
    Retrieve(pop3);
    EXPECT_FALSE(session->Aborted()) << what;
    EXPECT_TRUE(pop3.Received("DELE 1")) << what;
    EXPECT_TRUE(pop3.Received("DELE 2")) << what;
    for (const std::string& name : c.Existing) EXPECT_EQ(dir.Read("MAIL/" + name), "older " + name) << what;
    EXPECT_EQ(dir.Read("MAIL/" + c.New[0]), pop3.Messages[0]) << what;
    EXPECT_EQ(dir.Read("MAIL/" + c.New[1]), pop3.Messages[1]) << what;
    EXPECT_EQ(dir.Read("MAIL/HIGHEST.DAT"), HighestBytes(c.Written)) << what;
  }
}

TEST_F(GetMailTest, AMissingSaveEmailFolderLeavesEveryMailOnTheServer) {
  Configuration.FilterAll = true;
  Configuration.SaveEmailDir = dir / "NOWHERE" + "\\";
  TPop3Script pop3;
  pop3.Messages = {Mail("a@b", "one\r\n"), Mail("a@b", "two\r\n")};
  Retrieve(pop3);
  EXPECT_FALSE(session->Aborted());
  const TLines lines = Lines(false);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "-- Could not write to SaveEmail directory"), 2);
  EXPECT_FALSE(pop3.Received("RETR 1"));
  EXPECT_FALSE(pop3.Received("DELE 1"));
  EXPECT_TRUE(pop3.Received("QUIT"));
  EXPECT_FALSE(Arrived());
}


TEST_F(GetMailTest, ADroppedConnectionInTheTextDeletesNothingAndLeavesNoPartialAttachment) {
  Configuration.FilterAll = true;
  for (const bool reset : {false, true}) {
    fixtures::WriteBytes(dir / "MAIL/HIGHEST.DAT", HighestBytes(9));
    TPop3Script pop3;
    pop3.Messages = {AttachmentMail()};
    pop3.Retr = [&](peers::TConnection& c, int) {
      const std::string text = TPop3Script::Stuffed(pop3.Messages[0]);
      c.Send("+OK\r\n" + text.substr(0, text.size() / 2));
      reset ? c.Reset() : c.Close();
      return false;
    };
    Retrieve(pop3);
    EXPECT_TRUE(session->Aborted()) << reset;
    EXPECT_FALSE(pop3.Received("DELE 1")) << reset;
    EXPECT_TRUE(fixtures::ListNames(dir / "IN").empty()) << reset;
    EXPECT_EQ(dir.Read("MAIL/HIGHEST.DAT"), HighestBytes(10)) << reset;
    // The copy cut short stays.
    EXPECT_FALSE(Saved(10).empty()) << reset;
    std::remove((dir / "MAIL/00000010.TXT").c_str());
  }
}

TEST_F(GetMailTest, AStopRequestInTheSecondMailLeavesItOnTheServer) {
  Configuration.FilterAll = true;
  std::promise<void> halfSent;
  TPop3Script pop3;
  pop3.Messages = {Mail("a@b", "one\r\n"), AttachmentMail()};
  pop3.Retr = [&](peers::TConnection& c, int n) {
    const std::string text = TPop3Script::Stuffed(pop3.Messages[n - 1]);
    if (n == 1) return c.Send("+OK\r\n" + text);
    c.Send("+OK\r\n" + text.substr(0, text.size() / 2));
    halfSent.set_value();
    c.WaitForStop();
    return false;
  };
  Retrieve(pop3, 30, [&] {
    ASSERT_EQ(halfSent.get_future().wait_for(std::chrono::milliseconds(TestBoundMs)), std::future_status::ready);
    session->Abort("stop requested");
  });
  EXPECT_LT(endedMs - startedMs, 10000);
  EXPECT_TRUE(pop3.Received("DELE 1"));
  EXPECT_FALSE(pop3.Received("DELE 2"));
  EXPECT_FALSE(pop3.Received("QUIT"));
  EXPECT_EQ(dir.Read("MAIL/HIGHEST.DAT"), HighestBytes(2));
  EXPECT_TRUE(fixtures::ListNames(dir / "IN").empty());
  EXPECT_TRUE(Arrived());  // a mail was deleted before the stop
}

TEST_F(GetMailTest, ALineThatNeverEndsRunsIntoTheTimeOut) {
  Configuration.FilterAll = true;
  TPop3Script pop3;
  pop3.Messages = {Mail("a@b", "one\r\n")};
  pop3.Retr = [](peers::TConnection& c, int) {
    c.Send("+OK\r\nFrom: a@b\r\n\r\nthis line has no end");
    c.WaitForStop();
    return false;
  };
  const int64_t start = RealMs();
  Retrieve(pop3, 1);
  EXPECT_GE(RealMs() - start, 1000);
  EXPECT_TRUE(session->Aborted());
  EXPECT_FALSE(pop3.Received("DELE 1"));
  // The line cut off by the time-out is not saved.
  EXPECT_EQ(Saved(1), "From: a@b\r\n\r\n");
}

TEST_F(GetMailTest, ATextThatNeverEndsIsGivenUpPastTwiceItsListedSize) {
  Configuration.FilterAll = true;
  TPop3Script pop3;
  pop3.Messages = {Mail("a@b", "one\r\n")};
  pop3.Retr = [](peers::TConnection& c, int) {
    c.Send("+OK\r\n");
    const std::string block(4096, 'x');
    for (int i = 0; i < 100000 && c.Send(block); ++i) {
    }
    return false;
  };
  Retrieve(pop3);
  EXPECT_TRUE(session->Aborted());
  EXPECT_TRUE(Has(Lines(false), "-- Message 1 longer than its size, aborting"));
  EXPECT_FALSE(pop3.Received("DELE 1"));
  // Twice the listed size and the slack, a block and the line ends more.
  EXPECT_LE(Saved(1).size(), 2 * pop3.Messages[0].size() + 64 * 1024 + 4096);
}

TEST_F(GetMailTest, ATextWithoutAUsableSizeIsGivenUpPastTheFixedLimit) {
  Configuration.FilterAll = true;
  constexpr std::size_t Limit = 64 << 20;
  // Every answer to LIST that gives no size that can be used.
  for (const std::string list : {"-ERR no such message", "+OK 1", "+OK 1 0", "+OK 1 -5", "+OK 1 lots"}) {
    TPop3Script pop3;
    pop3.Messages = {Mail("a@b", "one\r\n")};
    pop3.List = [&](int n) { return n == 1 ? list : "+OK"; };
    pop3.Retr = [](peers::TConnection& c, int) {
      c.Send("+OK\r\nFrom: a@b\r\n\r\n");
      const std::string block = [] {
        std::string b;
        for (int i = 0; i < 256; ++i) b += std::string(254, 'x') + "\r\n";
        return b;
      }();
      // Four times the limit: only the bound can end the text before.
      for (std::size_t sent = 0; sent < 4 * Limit && c.Send(block); sent += block.size()) {
      }
      return false;
    };
    // A NETTIMEOUT the flood cannot reach: the bytes must end it.
    Retrieve(pop3, 120);
    EXPECT_TRUE(session->Aborted()) << list;
    EXPECT_TRUE(Has(Lines(false), "-- Message 1 longer than its size, aborting")) << list;
    EXPECT_FALSE(pop3.Received("DELE 1")) << list;
    const std::size_t saved = Saved(1).size();
    EXPECT_GT(saved, Limit / 2) << list;
    EXPECT_LE(saved, Limit + 4096) << list;
    for (const std::string& name : Saved()) std::remove((dir / ("MAIL/" + name)).c_str());
  }
}

// Without a size only each wait is bounded by NETTIMEOUT, not the whole
// text: a legal mail that takes longer to arrive comes whole.
TEST_F(GetMailTest, ATextWithoutASizeThatTricklesLongerThanNetTimeoutArrivesWhole) {
  Configuration.FilterAll = true;
  TPop3Script pop3;
  std::string body;
  for (int i = 0; i < 30; ++i) body += "line " + std::to_string(i) + "\r\n";
  pop3.Messages = {Mail("a@b", body)};
  pop3.List = [](int) { return std::string("-ERR"); };
  pop3.Retr = [&](peers::TConnection& c, int n) {
    const std::string text = pop3.Messages[static_cast<std::size_t>(n - 1)];
    c.Send("+OK\r\n");
    // A line each 100 ms keeps every wait short of the time-out, and the
    // whole text takes three times it.
    for (std::size_t at = 0; at < text.size() && !c.Stopping();) {
      const std::size_t end = text.find("\r\n", at) + 2;
      c.Send(text.substr(at, end - at));
      at = end;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return c.Send(".\r\n");
  };
  Retrieve(pop3, 1);
  EXPECT_FALSE(session->Aborted());
  EXPECT_FALSE(Has(Lines(false), "-- Message 1 longer than its size, aborting"));
  EXPECT_TRUE(pop3.Received("DELE 1"));
  EXPECT_EQ(Saved(1), pop3.Messages[0]);
}

TEST_F(GetMailTest, HighestDatIsReplacedInOneStepAndAStaleValueNeverCostsACopy) {
  Configuration.FilterAll = true;
  dir.Write("MAIL/HIGHEST.DAT", HighestBytes(41));
  const std::string highest = platform::files::ResolvePath(dir / "MAIL/HIGHEST.DAT");
  // The new value cannot be put in place: the old one stays whole.
  platform::files::SetFault(highest, platform::files::TFault::RenameFails);
  TPop3Script first;
  first.Messages = {Mail("a@b", "one\r\n")};
  Retrieve(first);
  platform::files::ClearFaults();
  EXPECT_EQ(dir.Read("MAIL/HIGHEST.DAT"), HighestBytes(41));
  EXPECT_EQ(Saved(), (TLines{"00000042.TXT", "HIGHEST.DAT"}));
  // The next run starts from the stale 41 and still keeps 42.
  TPop3Script second;
  second.Messages = {Mail("a@b", "two\r\n")};
  Retrieve(second);
  EXPECT_EQ(Saved(42), first.Messages[0]);
  EXPECT_EQ(Saved(43), second.Messages[0]);
  EXPECT_EQ(dir.Read("MAIL/HIGHEST.DAT"), HighestBytes(43));
}

TEST_F(GetMailTest, AMailWhoseCopyCouldNotBeWrittenStaysOnTheServer) {
  Configuration.FilterAll = true;
  platform::files::SetFault(platform::files::ResolvePath(dir / "MAIL/00000001.TXT"), platform::files::TFault::WriteFails);
  TPop3Script pop3;
  pop3.Messages = {Mail("a@b", "one\r\n"), Mail("a@b", "two\r\n")};
  Retrieve(pop3);
  platform::files::ClearFaults();
  EXPECT_FALSE(session->Aborted());
  EXPECT_TRUE(Has(Lines(false), "-- Could not write to SaveEmail directory"));
  EXPECT_TRUE(session->Incomplete());
  EXPECT_TRUE(pop3.Received("RETR 1"));
  EXPECT_FALSE(pop3.Received("DELE 1"));
  EXPECT_TRUE(pop3.Received("DELE 2"));
  EXPECT_EQ(Saved(2), pop3.Messages[1]);
}

TEST_F(GetMailTest, AMailWhoseAttachmentCouldNotBeWrittenStaysOnTheServer) {
  Configuration.FilterAll = true;
  // The attachment's work file.
  platform::files::SetFault(platform::files::ResolvePath(dir / "IN/.NFGET-1-DATA.BIN"), platform::files::TFault::WriteFails);
  TPop3Script pop3;
  pop3.Messages = {AttachmentMail(), Mail("a@b", "two\r\n")};
  Retrieve(pop3);
  platform::files::ClearFaults();
  EXPECT_FALSE(session->Aborted());
  EXPECT_TRUE(Has(Lines(false), "-- Could not write to Inbound directory, not decoded: DATA.BIN"))
      << ::testing::PrintToString(Lines(false));
  EXPECT_TRUE(session->Incomplete());  // an unattended run says so
  EXPECT_TRUE(fixtures::ListNames(dir / "IN").empty());
  EXPECT_FALSE(pop3.Received("DELE 1"));
  EXPECT_TRUE(pop3.Received("DELE 2"));
  // The copy holds the whole mail: nothing of it is lost either way.
  EXPECT_EQ(Saved(1).size() + 2, pop3.Messages[0].size());
}

// ---- Exactly once ------------------------------------------------------------

// A get that ends after a DELE, before its QUIT, leaves the mail on the
// server; the next get knows it by its UIDL and deletes it without saving
// or decoding it again. Each attachment is in the inbound folder exactly
// once, the mailbox ends empty, and UIDLs the server no longer lists leave
// the record only after a session that reached QUIT.
TEST_F(GetMailTest, AnInterruptedGetAndItsCleanFollowUpDecodeEachMailOnce) {
  Configuration.FilterAll = true;
  struct TCase {
    const char* what;
    std::string cutAfter;  // the first session's connection goes after this answer
    bool stopInSecond;     // or a stop request in the second mail's text
    bool cutInSecond;      // or the connection goes in the second mail's text
  };
  const TCase cases[] = {
      {"cut after the first DELE", "DELE 1", false, false},
      {"stop in the second RETR", "", true, false},
      {"cut in the second RETR", "", false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* folder : {"IN", "MAIL"})
      for (const std::string& name : fixtures::ListNames(dir / folder)) std::remove((dir / folder + "/" + name).c_str());
    dir.Write("MAIL/UIDL.DAT", "gone@old\r\n");
    std::promise<void> halfSent;
    int round = 0;
    TPop3Script pop3;
    pop3.Messages = {AttachmentMail("a@b", "ONE.BIN"), AttachmentMail("a@b", "TWO.BIN")};
    pop3.Uidls = {"uid-one", "uid-two"};
    pop3.Deletes = true;
    pop3.CutAfter = c.cutAfter;
    pop3.Retr = [&](peers::TConnection& conn, int n) {
      const std::string text = TPop3Script::Stuffed(pop3.Messages[static_cast<std::size_t>(n - 1)]);
      if (round > 1 || n == 1 || !(c.stopInSecond || c.cutInSecond)) return conn.Send("+OK\r\n" + text);
      conn.Send("+OK\r\n" + text.substr(0, text.size() / 2));
      if (c.cutInSecond) return false;
      halfSent.set_value();
      conn.WaitForStop();
      return false;
    };
    round = 1;
    Retrieve(pop3, 5, [&] {
      if (!c.stopInSecond) return;
      ASSERT_EQ(halfSent.get_future().wait_for(std::chrono::milliseconds(TestBoundMs)), std::future_status::ready);
      session->Abort("stop requested");
    });
    EXPECT_TRUE(session->Aborted());
    EXPECT_TRUE(pop3.Received("DELE 1"));
    EXPECT_EQ(pop3.Messages.size(), 2u);
    // No part of the second attachment is under a name, nor its work file.
    EXPECT_EQ(fixtures::ListNames(dir / "IN"), (TLines{"ONE.BIN"}));
    EXPECT_EQ(dir.Read("MAIL/UIDL.DAT"), "gone@old\r\nuid-one\r\n");

    round = 2;
    Retrieve(pop3);
    EXPECT_FALSE(session->Aborted());
    EXPECT_FALSE(session->Incomplete());
    const TLines lines = Lines(false);
    EXPECT_TRUE(Has(lines, "-- Message 1 fetched before, deleting")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(Has(lines, "-- Message 1 matched filter"));
    EXPECT_EQ(fixtures::ListNames(dir / "IN"), (TLines{"ONE.BIN", "TWO.BIN"}));
    EXPECT_EQ(dir.Read("IN/TWO.BIN"), std::string(1150 * 57, '\0'));
    EXPECT_TRUE(pop3.Messages.empty());
    // Both deleted this time; the one the server no longer listed is gone.
    EXPECT_EQ(dir.Read("MAIL/UIDL.DAT"), "uid-one\r\nuid-two\r\n");
    // An empty mailbox lists nothing: the record empties.
    Retrieve(pop3);
    EXPECT_EQ(dir.Read("MAIL/UIDL.DAT"), "");
  }
}

// A server without UIDL: every mail is new, as before the record; a UIDL
// that could be no line of the record, or that two mails share, counts as
// none.
TEST_F(GetMailTest, WithoutAUsableUidlEveryMailIsTakenAsNew) {
  Configuration.FilterAll = true;
  for (const TLines& uidls : {TLines{}, TLines{"same", "same"}, TLines{std::string(71, 'u'), "sp ace"}}) {
    SCOPED_TRACE(::testing::PrintToString(uidls));
    for (const char* folder : {"IN", "MAIL"})
      for (const std::string& name : fixtures::ListNames(dir / folder)) std::remove((dir / folder + "/" + name).c_str());
    dir.Write("MAIL/UIDL.DAT", "same\r\n" + std::string(71, 'u') + "\r\nsp\r\n");
    TPop3Script pop3;
    pop3.Messages = {Mail("a@b", "one\r\n"), Mail("a@b", "two\r\n")};
    pop3.Uidls = uidls;
    Retrieve(pop3);
    EXPECT_FALSE(session->Aborted());
    EXPECT_TRUE(pop3.Received("DELE 1"));
    EXPECT_TRUE(pop3.Received("DELE 2"));
    EXPECT_EQ(Saved(), (TLines{"00000001.TXT", "00000002.TXT", "HIGHEST.DAT", "UIDL.DAT"}));
    EXPECT_FALSE(Has(Lines(false), "-- Message 1 fetched before, deleting"));
  }
}

// A mail counts as fetched only once its copy and its attachments are whole:
// a copy that cannot be written (a full SAVEEMAIL), or an attachment that
// finds no free name, keeps the mail on the server, puts no attachment in
// place and leaves no partial copy; the run counts as incomplete.
TEST_F(GetMailTest, AMailNotWholeOnDiskStaysOnTheServer) {
  Configuration.FilterAll = true;
  struct TCase {
    const char* what;
    bool fullSave;     // the copy's writes fail
    bool namesTaken;   // DATA.BIN and every renaming of it exist
    const char* line;
  };
  const TCase cases[] = {
      {"full SAVEEMAIL", true, false, "-- Could not write to SaveEmail directory"},
      {"no free name", false, true, "-- No free name left for DATA.BIN, message left on the server"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* folder : {"IN", "MAIL"})
      for (const std::string& name : fixtures::ListNames(dir / folder)) std::remove((dir / folder + "/" + name).c_str());
    TLines taken;
    if (c.namesTaken)
      for (const std::string& name : NameCandidates("DATA.BIN")) {
        dir.Write("IN/" + name, "old");
        taken.push_back(name);
      }
    std::sort(taken.begin(), taken.end());
    if (c.fullSave) platform::files::SetFault(dir / "MAIL/00000001.TXT", platform::files::TFault::WriteFails);
    TPop3Script pop3;
    pop3.Messages = {AttachmentMail()};
    pop3.Uidls = {"uid-1"};
    Retrieve(pop3);
    platform::files::ClearFaults();
    EXPECT_TRUE(session->Incomplete());
    EXPECT_TRUE(SessionFailed(*session));
    EXPECT_FALSE(pop3.Received("DELE 1"));
    EXPECT_TRUE(Has(Lines(false), c.line)) << ::testing::PrintToString(Lines(false));
    EXPECT_EQ(fixtures::ListNames(dir / "IN"), taken);
    if (c.fullSave) EXPECT_EQ(Saved(), (TLines{"HIGHEST.DAT"}));
    EXPECT_FALSE(Has(Saved(), "UIDL.DAT"));
    EXPECT_FALSE(Arrived());
  }
}

// A work file that a killed get left in the inbound folder is removed by
// the next get; hidden files that are not ours stay.
TEST_F(GetMailTest, WorkFilesOfAKilledGetAreRemovedByTheNext) {
  Configuration.FilterAll = true;
  dir.Write("IN/.NFGET-1-DATA.BIN", "half a file");
  dir.Write("IN/.hidden", "the tosser's");
  TPop3Script pop3;
  pop3.Messages = {AttachmentMail()};
  Retrieve(pop3);
  EXPECT_EQ(fixtures::ListNames(dir / "IN"), (TLines{".hidden", "DATA.BIN"}));
  EXPECT_TRUE(Has(Lines(false), "-- Removed unfinished attachment .NFGET-1-DATA.BIN"));
}
