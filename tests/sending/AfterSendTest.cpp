// The bookkeeping after an accepted mail, on files built byte by byte in a
// temporary C: drive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/core/Helpers.h"
#include "netferry/outbound/SendList.h"
#include "netferry/sending/AfterSend.h"
#include "netferry/sending/FlowBook.h"
#include "platform/files/Files.h"
#include "platform/threads/Clock.h"
#include "tests/fixtures/ActivityCapture.h"
#include "tests/fixtures/Fixtures.h"

using fixtures::TextLines;
using Lines_t = std::vector<std::string>;

namespace {

class AfterSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::MapDrive('C', root.Path());
    Configuration = TConfiguration();
    platform::files::ClearFaults();
  }
  void TearDown() override {
    platform::files::ClearFaults();
    platform::clock::UseRealClock();
    fixtures::MapDrive('C', "/");
  }
  std::string At(std::string_view relative) const { return root / relative; }
  bool Exists(std::string_view relative) const { return access(At(relative).c_str(), F_OK) == 0; }
  // An entry that is part of the accepted mail (Status 1).
  int Add(TSendKind kind, const std::string& path, const std::string& source, TAfterSend action) {
    AddSendEntry(list, kind, path, source, 1, action, 10);
    list.Entries[list.Count - 1].Status = ssInMail;
    return list.Count;
  }
  static uint16_t Attribute(const std::string& bytes) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[186]) | static_cast<uint8_t>(bytes[187]) << 8);
  }
  static std::string Subject(const std::string& bytes) { return std::string(bytes.c_str() + 72); }
  Lines_t Lines() const { return activity.SendLines(); }

  fixtures::TTempDir root;
  fixtures::TActivityCapture activity;
  TSendList list;
};

TEST_F(AfterSendTest, FlowFileLosesTheSentLinesOnlyAndKeepsItsNameOnDisk) {
  fixtures::WriteSized(At("FILES/A.ZIP"), 10);
  fixtures::WriteSized(At("FILES/B.ZIP"), 10);
  // A Linux mailer's lower-case name, a line it marked sent, the sent file
  // twice in other letter cases.
  root.Write("out/00e60096.flo", TextLines({"^C:\\FILES\\A.ZIP", "~C:\\FILES\\A.ZIP", "C:\\files\\b.zip",
                                            "c:\\files\\a.zip"}, "\n"));
  const int a = Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60096.FLO", asDelete);

  UpdateAfterSend(list, {a});

  EXPECT_EQ(root.Read("out/00e60096.flo"), TextLines({"~C:\\FILES\\A.ZIP", "C:\\files\\b.zip"}));
  EXPECT_EQ(fixtures::ListNames(At("out")), Lines_t{"00e60096.flo"});
  EXPECT_FALSE(Exists("FILES/A.ZIP"));
  EXPECT_TRUE(Exists("FILES/B.ZIP"));
  EXPECT_EQ(list.Entries[0].Status, 2);
  EXPECT_EQ(Lines(), (Lines_t{"-- Removing file from flowfile C:\\OUT\\00E60096.FLO",
                              "-- Deleting: C:\\FILES\\A.ZIP"}));
}

TEST_F(AfterSendTest, EmptiedFlowFileGoesAndAListFileTakesItsPacketAlong) {
  fixtures::WriteSized(At("FILES/A.ZIP"), 10);
  root.Write("OUT/00E60096.FLO", "C:\\FILES\\A.ZIP\r\n");
  root.Write("VFIDO/00000001.LST", "#C:\\FILES\\A.ZIP\r\n");
  root.Write("VFIDO/00000001.PKT", "packet");
  root.Write("VFIDO/00000002.PKT", "other");
  std::vector<int> mail;
  mail.push_back(Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60096.FLO", asNone));
  mail.push_back(Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\VFIDO\\00000001.LST", asTruncate));

  UpdateAfterSend(list, mail);

  EXPECT_FALSE(Exists("OUT/00E60096.FLO"));
  EXPECT_EQ(fixtures::ListNames(At("VFIDO")), Lines_t{"00000002.PKT"});
  EXPECT_TRUE(Exists("FILES/A.ZIP"));
  EXPECT_EQ(root.Read("FILES/A.ZIP"), "");
  EXPECT_EQ(Lines().back(), "-- Zeroing: C:\\FILES\\A.ZIP");
}

TEST_F(AfterSendTest, RemappedLineIsFoundAndWrittenAsItWasRead) {
  Configuration.FlowRemapFrom = "D:\\FILES";
  Configuration.FlowRemapTo = "C:\\FILES";
  root.Write("OUT/00E60096.FLO", TextLines({"^d:\\files\\A.ZIP", "d:\\files\\B.ZIP"}));
  const int a = Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60096.FLO", asNone);

  UpdateAfterSend(list, {a});

  EXPECT_EQ(root.Read("OUT/00E60096.FLO"), TextLines({"d:\\files\\B.ZIP"}));
  // The scan's remapping line is the scan's: the bookkeeping adds none.
  EXPECT_EQ(Lines(), Lines_t{"-- Removing file from flowfile C:\\OUT\\00E60096.FLO"});
}

// The line stays, so the file keeps its content for the next run: it is
// neither deleted nor truncated, and the log says why.
TEST_F(AfterSendTest, AFlowFileThatCannotBeReplacedKeepsEveryLine) {
  const std::string flow = TextLines({"^C:\\FILES\\A.ZIP", "C:\\FILES\\B.ZIP"});
  for (platform::files::TFault fault :
       {platform::files::TFault::WriteFails, platform::files::TFault::ReadFails, platform::files::TFault::OpenFails}) {
    for (TAfterSend action : {asNone, asDelete, asTruncate}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(fault)) + " " + std::to_string(static_cast<int>(action)));
      list.Clear();
      activity.Clear();
      root.Write("OUT/00E60096.FLO", flow);
      fixtures::WriteSized(At("FILES/A.ZIP"), 10);
      platform::files::ClearFaults();
      platform::files::SetFault(At("OUT/00E60096.FLO"), fault);
      const int a = Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60096.FLO", action);

      UpdateAfterSend(list, {a});

      platform::files::ClearFaults();
      EXPECT_EQ(root.Read("OUT/00E60096.FLO"), flow);
      EXPECT_EQ(fixtures::ListNames(At("OUT")), Lines_t{"00E60096.FLO"});  // no work file left
      EXPECT_EQ(root.Read("FILES/A.ZIP").size(), 10u);
      EXPECT_EQ(Lines(), (Lines_t{"-- Removing file from flowfile C:\\OUT\\00E60096.FLO",
                                  "-- Could not update flow file C:\\OUT\\00E60096.FLO"}));
      EXPECT_EQ(list.Entries[a - 1].Status, 2);
    }
  }
}

// The sent line is marked in place and synced before the file is deleted
// or truncated; a flow file that then cannot be compacted keeps the mark,
// which every mailer and the next scan skip, so the file is booked.
TEST_F(AfterSendTest, AMarkThatCannotBeCompactedStaysAndTheFileIsBooked) {
  for (TAfterSend action : {asNone, asDelete, asTruncate}) {
    SCOPED_TRACE(static_cast<int>(action));
    list.Clear();
    activity.Clear();
    root.Write("OUT/00E60096.FLO", TextLines({"^C:\\FILES\\A.ZIP", "C:\\FILES\\B.ZIP"}));
    fixtures::WriteSized(At("FILES/A.ZIP"), 10);
    platform::files::SetFault(At("OUT/00E60096.FLO"), platform::files::TFault::RenameFails);
    const int a = Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60096.FLO", action);

    UpdateAfterSend(list, {a});

    platform::files::ClearFaults();
    EXPECT_EQ(root.Read("OUT/00E60096.FLO"), TextLines({"~C:\\FILES\\A.ZIP", "C:\\FILES\\B.ZIP"}));
    EXPECT_EQ(fixtures::ListNames(At("OUT")), Lines_t{"00E60096.FLO"});
    EXPECT_EQ(Exists("FILES/A.ZIP"), action != asDelete);
    if (action == asTruncate) EXPECT_EQ(root.Read("FILES/A.ZIP"), "");
    EXPECT_EQ(Lines().back(), "-- Could not update flow file C:\\OUT\\00E60096.FLO");
  }
}

// One file for two systems: when one of its flow files cannot be rewritten,
// the other still loses its line, but the file stays whole for the one left.
TEST_F(AfterSendTest, AFileStaysWhileAnyFlowFileStillNamesIt) {
  fixtures::WriteSized(At("FILES/A.ZIP"), 10);
  root.Write("OUT/00E60001.FLO", TextLines({"^C:\\FILES\\A.ZIP", "C:\\FILES\\B.ZIP"}));
  const std::string stays = TextLines({"#C:\\FILES\\A.ZIP"});
  root.Write("OUT/00E60002.FLO", stays);
  platform::files::SetFault(At("OUT/00E60002.FLO"), platform::files::TFault::WriteFails);
  const int a = Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60001.FLO", asDelete);
  const int b = Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60002.FLO", asTruncate);

  UpdateAfterSend(list, {a, b});

  EXPECT_EQ(root.Read("OUT/00E60001.FLO"), TextLines({"C:\\FILES\\B.ZIP"}));
  EXPECT_EQ(root.Read("OUT/00E60002.FLO"), stays);
  EXPECT_EQ(root.Read("FILES/A.ZIP").size(), 10u);
  const Lines_t lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-- Could not update flow file C:\\OUT\\00E60002.FLO"),
            lines.end());
  for (const std::string& line : lines) EXPECT_TRUE(line.rfind("-- Deleting", 0) && line.rfind("-- Zeroing", 0)) << line;
}

TEST_F(AfterSendTest, AttachSubjectLosesTheSentNameThenReadsFilesSent) {
  platform::clock::UseTestClock({1998, 1, 5, 13, 9, 0, 0});
  fixtures::TStoredMessage m;
  m.Subject = "C:\\FILES\\A.ZIP c:\\files\\b.zip";
  m.Attribute = fixtures::attrLocal | fixtures::attrFileAttached;
  m.Text = "Hello\r";
  root.Write("MAIL/2.MSG", m.Bytes());

  UpdateAfterSend(list, {Add(skAttachedFile, "c:\\files\\a.zip", "C:\\MAIL\\2.MSG", asNone)});
  std::string bytes = root.Read("MAIL/2.MSG");
  EXPECT_EQ(Subject(bytes), " c:\\files\\b.zip");
  EXPECT_EQ(Attribute(bytes), fixtures::attrLocal | fixtures::attrFileAttached);

  UpdateAfterSend(list, {Add(skAttachedFile, "C:\\FILES\\B.ZIP", "C:\\MAIL\\2.MSG", asNone)});
  bytes = root.Read("MAIL/2.MSG");
  EXPECT_EQ(Subject(bytes), "NETFERRY - Files sent " + DateText() + " " + TimeText());
  EXPECT_EQ(Subject(bytes), "NETFERRY - Files sent  5-Jan-1998 13:09 ");
  EXPECT_EQ(Attribute(bytes), fixtures::attrLocal);
  EXPECT_EQ(bytes.substr(0, 72), m.Bytes().substr(0, 72));
  EXPECT_EQ(bytes.substr(144, 42), m.Bytes().substr(144, 42));
  EXPECT_EQ(bytes.substr(188), m.Bytes().substr(188));
  EXPECT_EQ(Lines().back(), "-- Removing file from MSG-subject C:\\MAIL\\2.MSG");
}

TEST_F(AfterSendTest, MessagesAreFlaggedSentOrDeletedAndTemporaryPacketsGo) {
  fixtures::TStoredMessage m;
  m.Text = "Hello\r";
  root.Write("MAIL/2.MSG", m.Bytes());
  root.Write("MAIL/3.MSG", m.Bytes());
  root.Write("MAIL/4.MSG", m.Bytes());
  root.Write("PROG/1234ABCD.PKT", "temporary packet");

  UpdateAfterSend(list, {Add(skMessageText, "C:\\MAIL\\2.MSG", "", asNone)});
  UpdateAfterSend(list, {Add(skMessageText, "C:\\MAIL\\3.MSG", "", asDelete)});
  std::vector<int> packetMail;
  packetMail.push_back(Add(skMessagePacket, "C:\\PROG\\1234ABCD.PKT", "C:\\MAIL\\4.MSG", asNone));
  packetMail.push_back(Add(skMessagePacket, "C:\\MAIL\\4.MSG", "", asNone));
  UpdateAfterSend(list, packetMail);

  EXPECT_EQ(Attribute(root.Read("MAIL/2.MSG")), fixtures::attrLocal | fixtures::attrSent);
  EXPECT_FALSE(Exists("MAIL/3.MSG"));
  EXPECT_EQ(Attribute(root.Read("MAIL/4.MSG")), fixtures::attrLocal | fixtures::attrSent);
  EXPECT_EQ(root.Read("MAIL/4.MSG").substr(190), m.Bytes().substr(190));
  EXPECT_FALSE(Exists("PROG/1234ABCD.PKT"));
  EXPECT_EQ(list.Entries[2].Path, "C:\\MAIL\\4.MSG");
  EXPECT_EQ(Lines(), (Lines_t{"-- Setting sent flag on 2.MSG", "-- Deleting: C:\\MAIL\\3.MSG",
                              "-- Setting sent flag on 4.MSG", "-- Setting sent flag on 4.MSG"}));
}

TEST_F(AfterSendTest, OneFileDeletedForTwoDestinationsAndOnlyTheEntriesOfThisMail) {
  fixtures::WriteSized(At("FILES/A.ZIP"), 10);
  root.Write("OUT/00E60096.FLO", TextLines({"^C:\\FILES\\A.ZIP", "C:\\FILES\\C.ZIP"}));
  root.Write("OUT/00E60097.FLO", TextLines({"C:\\FILES\\A.ZIP", "C:\\FILES\\C.ZIP"}));
  // An earlier mail of the run that was not delivered stays at Status 1.
  const int earlier = Add(skListedFile, "C:\\FILES\\C.ZIP", "C:\\OUT\\00E60096.FLO", asNone);
  std::vector<int> mail;
  mail.push_back(Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60096.FLO", asDelete));
  mail.push_back(Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60097.FLO", asNone));

  UpdateAfterSend(list, mail);

  EXPECT_EQ(root.Read("OUT/00E60096.FLO"), TextLines({"C:\\FILES\\C.ZIP"}));
  EXPECT_EQ(root.Read("OUT/00E60097.FLO"), TextLines({"C:\\FILES\\C.ZIP"}));
  EXPECT_FALSE(Exists("FILES/A.ZIP"));
  EXPECT_EQ(list.Entries[earlier - 1].Status, 1);
  EXPECT_EQ(Lines().back(), "-- Deleting: C:\\FILES\\A.ZIP");
}

// x.bin and X.BIN side by side, x.bin sent: the flow-file line and the
// subject word removed are the ones that spell x.bin, and x.bin is deleted.
TEST_F(AfterSendTest, TheLineRemovedIsTheOneThatNamedTheFileSent) {
  root.Write("FILES/x.bin", "lower");
  root.Write("FILES/X.BIN", "UPPER");
  root.Write("OUT/00E60096.FLO", TextLines({"^C:\\FILES\\X.BIN", "^C:\\FILES\\x.bin"}));
  fixtures::TStoredMessage message;
  message.Subject = "C:\\FILES\\X.BIN C:\\FILES\\x.bin";
  message.Attribute = fixtures::attrLocal | fixtures::attrFileAttached;
  root.Write("MAIL/2.MSG", message.Bytes());
  AddSendEntry(list, skListedFile, "C:\\FILES\\X.BIN", "C:\\OUT\\00E60096.FLO", 1, asDelete, 5, "C:\\FILES\\x.bin");
  list.Entries[0].Status = ssInMail;
  AddSendEntry(list, skAttachedFile, "C:\\FILES\\x.bin", "C:\\MAIL\\2.MSG", 1, asNone, 5);
  list.Entries[1].Status = ssInMail;

  UpdateAfterSend(list, {1, 2});

  EXPECT_EQ(root.Read("OUT/00E60096.FLO"), TextLines({"^C:\\FILES\\X.BIN"}));
  EXPECT_EQ(Subject(root.Read("MAIL/2.MSG")), "C:\\FILES\\X.BIN ");
  EXPECT_FALSE(Exists("FILES/x.bin"));
  EXPECT_EQ(root.Read("FILES/X.BIN"), "UPPER");
}

// Entries of one mail that share a flow file (a line written twice, two
// REDIRECT lines for one system): the first entry's mark takes every line,
// the next finds none left, and the file is deleted or truncated once.
TEST_F(AfterSendTest, EntriesSharingAFlowFileBookTheFileOnce) {
  struct Case {
    const char* what;
    std::string flow;
    std::vector<uint16_t> redirects;  // one entry per redirect, all of that flow file
    bool secondFlow;                  // a second system's flow file truncates it too
  };
  const Case cases[] = {
      {"a line written twice", TextLines({"^C:\\FILES\\A.ZIP", "^C:\\FILES\\A.ZIP"}), {1, 1}, false},
      {"two redirects of one system", TextLines({"^C:\\FILES\\A.ZIP"}), {1, 2}, false},
      {"two redirects and another system", TextLines({"^C:\\FILES\\A.ZIP", "C:\\FILES\\B.ZIP"}), {1, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    list.Clear();
    activity.Clear();
    fixtures::WriteSized(At("FILES/A.ZIP"), 10);
    root.Write("OUT/00E60096.FLO", c.flow);
    std::vector<int> mail;
    for (const uint16_t redirect : c.redirects) {
      AddSendEntry(list, skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60096.FLO", redirect, asDelete, 10);
      mail.push_back(list.Count);
    }
    if (c.secondFlow) {
      root.Write("OUT/00E60002.FLO", TextLines({"#C:\\FILES\\A.ZIP"}));
      mail.push_back(Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60002.FLO", asTruncate));
    }

    UpdateAfterSend(list, mail);

    const Lines_t lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-- Deleting: C:\\FILES\\A.ZIP"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-- Could not update flow file C:\\OUT\\00E60096.FLO"), 0);
    if (c.secondFlow) {
      EXPECT_EQ(root.Read("OUT/00E60096.FLO"), TextLines({"C:\\FILES\\B.ZIP"}));
      EXPECT_EQ(root.Read("FILES/A.ZIP"), "");  // deleted, then made anew empty
      EXPECT_FALSE(Exists("OUT/00E60002.FLO"));
    } else {
      EXPECT_FALSE(Exists("OUT/00E60096.FLO"));
      EXPECT_FALSE(Exists("FILES/A.ZIP"));
    }
    for (const int i : mail) EXPECT_EQ(list.Entries[i - 1].Status, 2);
  }
}

// Several mails from one flow file in one run: each mail only marks its
// line in place and syncs it (a crash between two mails leaves a file that
// every mailer and the next scan read right), the file is compacted once
// at the end to what one rewrite per mail would have left.
TEST_F(AfterSendTest, MailsOfOneRunMarkInPlaceAndTheFileIsCompactedOnce) {
  const std::string names[] = {"A", "B", "C"};
  for (const std::string& n : names) fixtures::WriteSized(At("FILES/" + n + ".ZIP"), 10);
  const std::string flow = TextLines({"^C:\\FILES\\A.ZIP", "~C:\\FILES\\OLD.ZIP", "#C:\\FILES\\B.ZIP",
                                      "C:\\FILES\\C.ZIP", "^C:\\FILES\\D.ZIP"}, "\n");
  root.Write("OUT/00e60096.flo", flow);
  sending::TFlowBook book;
  std::string expected = flow;
  for (const std::string& n : names) {
    const std::string path = "C:\\FILES\\" + n + ".ZIP";
    const int entry = Add(skListedFile, path, "C:\\OUT\\00E60096.FLO", n == "A" ? asDelete : asNone);
    EXPECT_EQ(book.Names(list.Entries[entry - 1]), sending::TNamed::Yes);

    UpdateAfterSend(book, list, {entry});

    // Only the line's first byte changed, as binkd marks a line.
    expected[expected.find(path) - (n == "C" ? 0 : 1)] = '~';
    EXPECT_EQ(root.Read("OUT/00e60096.flo"), expected) << n;
    EXPECT_EQ(book.Names(list.Entries[entry - 1]), sending::TNamed::No);
  }
  EXPECT_FALSE(Exists("FILES/A.ZIP"));

  book.Finish();

  EXPECT_EQ(root.Read("OUT/00e60096.flo"), TextLines({"~C:\\FILES\\OLD.ZIP", "^C:\\FILES\\D.ZIP"}));
  EXPECT_EQ(fixtures::ListNames(At("OUT")), Lines_t{"00e60096.flo"});
}

// A mailer changes the flow file after the second look read it and before
// the mark (or between two marks): the mark finds the line where it is now,
// and the compaction keeps every line that is not one this run sent.
TEST_F(AfterSendTest, AFlowFileChangedByAMailerKeepsEveryLineItShould) {
  struct Case {
    const char* what;
    std::string changed;  // what the mailer leaves ("" : unchanged)
    bool betweenMarks;    // the change comes after the first mail's mark
    std::string result;   // the file after the run ("" : gone)
  };
  const std::string a = "^C:\\FILES\\A.ZIP", b = "C:\\FILES\\B.ZIP", c = "C:\\FILES\\C.ZIP";
  const Case cases[] = {
      {"a line added", TextLines({b, a, c, "C:\\FILES\\NEW.ZIP", "^C:\\FILES\\A.ZIP"}), false,
       TextLines({c, "C:\\FILES\\NEW.ZIP"})},
      {"a line removed before the sent one", TextLines({a, c}), false, TextLines({c})},
      {"a line removed after the sent one", TextLines({b, a}), false, ""},
      {"the sent line marked by the mailer", TextLines({b, "~" + a.substr(1), c}), false,
       TextLines({"~" + a.substr(1), c})},
      {"the file rewritten between two marks", TextLines({"C:\\FILES\\NEW.ZIP", b, "~" + a.substr(1), c}), true,
       TextLines({"C:\\FILES\\NEW.ZIP", c})},
      {"every other line removed between two marks", TextLines({"~" + a.substr(1), b}), true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    list.Clear();
    activity.Clear();
    for (const char* n : {"A", "B", "C"}) fixtures::WriteSized(At(std::string("FILES/") + n + ".ZIP"), 10);
    root.Write("OUT/00E60096.FLO", TextLines({b, a, c}));
    const int ea = Add(skListedFile, "C:\\FILES\\A.ZIP", "C:\\OUT\\00E60096.FLO", asDelete);
    const int eb = Add(skListedFile, "C:\\FILES\\B.ZIP", "C:\\OUT\\00E60096.FLO", asNone);
    sending::TFlowBook book;
    ASSERT_EQ(book.Names(list.Entries[ea - 1]), sending::TNamed::Yes);
    if (!k.betweenMarks) root.Write("OUT/00E60096.FLO", k.changed);

    UpdateAfterSend(book, list, {ea});
    if (k.betweenMarks) root.Write("OUT/00E60096.FLO", k.changed);
    if (book.Names(list.Entries[eb - 1]) == sending::TNamed::Yes) UpdateAfterSend(book, list, {eb});
    book.Finish();

    EXPECT_EQ(Exists("OUT/00E60096.FLO") ? root.Read("OUT/00E60096.FLO") : "", k.result);
    EXPECT_FALSE(Exists("FILES/A.ZIP"));
    const Lines_t lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-- Could not update flow file C:\\OUT\\00E60096.FLO"), 0);
  }
}

// The book splits a flow file into the lines the text reader reads.
TEST(FlowLines, SplitAsTheTextReaderReads) {
  fixtures::TTempDir dir;
  const std::string cases[] = {"",          "a",       "a\r\n",      "a\n\nb",  "a\r\rb\r",      "a\r\n\r\nb\r\n",
                               "\n\n",      "\r",      "a\n\r\nb\n\r", "x\0y\n" + std::string("z"),
                               std::string(300, 'l') + "\r\nshort\n" + std::string(255, 'm') + "\n"};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    dir.Write("f", bytes);
    platform::files::TTextReader reader;
    ASSERT_TRUE(reader.Open(dir / "f"));
    Lines_t read;
    for (std::string line; reader.ReadLine(line, 255);) read.push_back(line);
    Lines_t split;
    for (const sending::TFlowLine& line : sending::SplitFlowLines(bytes)) {
      split.push_back(line.Text);
      const std::size_t before = static_cast<std::size_t>(line.Offset);
      EXPECT_TRUE(before == 0 || bytes[before - 1] == '\n' || bytes[before - 1] == '\r');
      EXPECT_EQ(bytes.compare(before, line.Text.size(), line.Text), 0);
    }
    EXPECT_EQ(split, read);
  }
}

}  // namespace
