/*
 * Stored .MSG files become send entries when ScanNetmail finds a redirect for their address, and
 * these tests pin down that conversion. Each test puts messages and attached files below the
 * temporary root, configures redirects, runs the scan and compares the entries and the activity
 * lines it left. An attach gives an entry for each file found in its subject, followed by one for
 * the message itself if it has enough text of its own. The list and the activity log collect
 * across scans, so tests that scan repeatedly clear what they compare exactly.
 */
#include "tests/outbound/ScanTest.h"

using fixtures::Kludge;
using fixtures::TStoredMessage;
using Lines_t = std::vector<std::string>;

// Sets up a netmail folder and helpers for storing messages in it. Tests change the TStoredMessage
// returned by To before passing it to Message, since the file is written at that moment.
class ScanNetmailTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    Configuration.NetmailDir = "C:\\FD\\MAIL\\";
    fixtures::MakeDirs(At("FD/MAIL"));
  }
  void Message(std::string_view name, const TStoredMessage& message) const {
    Write("FD/MAIL/" + std::string(name), message.Bytes());
  }
  // Keeps the default attribute, which counts as local and unsent. Flags are therefore added with
  // |=; plain assignment would drop the local flag and have the message ignored.
  static TStoredMessage To(uint16_t net, uint16_t node, std::string text = "Hello there\r") {
    TStoredMessage m;
    m.DestNet = net;
    m.DestNode = node;
    m.Text = std::move(text);
    return m;
  }
  // Size of the whole stored file, header included, which is what the scan reports as "Message
  // text" and adds to the totals.
  static int64_t SizeOf(const TStoredMessage& m) { return static_cast<int64_t>(m.Bytes().size()); }
};

// The header supplies 230/150, and the kludges decide zone and point. With INTL for zone 1 the
// address becomes 1:230/150.0 and matches redirect 3; with TOPT 7 it becomes 2:230/150.7 and
// matches redirect 2.
TEST_F(ScanNetmailTest, DestinationFromHeaderTopAndIntl) {
  Redirect("2:230/150 zone@example.org Node");
  Redirect("2:230/150.7 point@example.org Point");
  Redirect("1:230/150 other@example.org Other zone");
  struct Case {
    const char* what;
    std::string text;
    // Number of the redirect expected to match, counted from 1 in the order they were added; 0
    // means the message gives no entry.
    uint16_t redirect;
  };
  for (const Case& c : {
           Case{"no kludge: our zone, point 0", "Hello there\r", 1},
           Case{"TOPT 7", Kludge("TOPT", "7") + "Hello there\r", 2},
           Case{"INTL zone 1", Kludge("INTL", "1:230/150 2:230/1") + "Hello there\r", 3},
           Case{"INTL and TOPT", Kludge("INTL", "2:230/150 2:230/1") + Kludge("TOPT", "7") + "Hi\r", 2},
           Case{"TOPT of another point", Kludge("TOPT", "8") + "Hello there\r", 0},
           // A zone that cannot be read is no zone of ours.
           Case{"INTL without a colon", Kludge("INTL", "230/150 230/1") + "Hello there\r", 0},
       }) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same 2.MSG, so entries of the previous case must go before
    // counting.
    list.Clear();
    Message("2.MSG", To(230, 150, c.text));
    ScanNetmail(list);
    if (c.redirect == 0) {
      EXPECT_EQ(list.Count, 0);
      continue;
    }
    ASSERT_EQ(list.Count, 1);
    EXPECT_EQ(list.Entries[0].Redirect, c.redirect);
  }
}

TEST_F(ScanNetmailTest, PlainNetmailGivesOneMessageEntryOfTheRedirectsKind) {
  Redirect("2:230/150 packet@example.org As Packet");
  // Switched on between the two redirects on purpose: each takes the setting in force when it is
  // added, so the first sends packets and the second sends text.
  Configuration.SendText = true;
  Redirect("2:230/151 text@example.org As Text");
  TStoredMessage killSent = To(230, 151, "");  // no text: still sent
  // This flag is what turns the action of the second entry from asNone into asDelete.
  killSent.Attribute |= fixtures::attrKillSent;
  Message("2.MSG", To(230, 150));
  Message("3.MSG", killSent);

  ScanNetmail(list);

  ExpectEntries({{skMessagePacket, "C:\\FD\\MAIL\\2.MSG", "", 1, asNone},
                 {skMessageText, "C:\\FD\\MAIL\\3.MSG", "", 2, asDelete}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning netmail....", "--   2.MSG -> packet@example.org",
                              "--   Message text " + std::to_string(SizeOf(To(230, 150))) + "b",
                              "--   3.MSG -> text@example.org",
                              "--   Message text " + std::to_string(SizeOf(killSent)) + "b"}));
  EXPECT_EQ(list.TotalBytes, SizeOf(To(230, 150)) + SizeOf(killSent));
  EXPECT_EQ(list.UniqueBytes, list.TotalBytes);
}

// Three separate reasons to ignore a message: already sent, not local, or an address without a
// redirect. None of them leaves a line in the activity.
TEST_F(ScanNetmailTest, SentOrForeignMessagesAreIgnored) {
  Redirect("2:230/150 node@example.org Node");
  TStoredMessage sent = To(230, 150);
  sent.Attribute |= fixtures::attrSent;
  TStoredMessage foreign = To(230, 150);
  foreign.Attribute = 0;  // not written on this system
  TStoredMessage other = To(230, 160);
  Message("2.MSG", sent);
  Message("3.MSG", foreign);
  Message("4.MSG", other);

  ScanNetmail(list);

  EXPECT_EQ(list.Count, 0);
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning netmail...."}));
}

// 230/15 occurs inside 2:230/150.0: it passes the quick test, and the exact
// comparison drops it.
TEST_F(ScanNetmailTest, PartialNetNodeMatchIsDroppedByTheExactComparison) {
  Redirect("2:230/150 node@example.org Node");
  Message("2.MSG", To(230, 15));
  // 30/150 is also a substring of 2:230/150.0, this time cut off at the front.
  Message("3.MSG", To(30, 150));

  ScanNetmail(list);

  EXPECT_EQ(list.Count, 0);
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning netmail...."}));
}

// The FLAGS kludge sets one action for all files of the message. KFS deletes and TFS truncates, in
// either case of letters; when both are present TFS wins, and DIR has no effect on the action.
TEST_F(ScanNetmailTest, FileAttachTakesEverySubjectWordWithTheFlagsAction) {
  Redirect("2:230/150 node@example.org Node");
  Sized("FILES/A.ZIP", 10);
  Sized("FILES/b.zip", 20);
  struct Case {
    std::string flags;
    TAfterSend action;
    const char* suffix;
  };
  for (const Case& c : {Case{"", asNone, ""}, Case{Kludge("FLAGS", "KFS"), asDelete, " (Delete after)"},
                        Case{Kludge("FLAGS", "tfs"), asTruncate, " (Zero/truncate after)"},
                        Case{Kludge("FLAGS", "DIR KFS TFS"), asTruncate, " (Zero/truncate after)"}}) {
    SCOPED_TRACE(c.flags);
    list.Clear();
    activity.Clear();
    TStoredMessage m = To(230, 150, Kludge("INTL", "2:230/150 2:230/1") + c.flags);
    m.Attribute |= fixtures::attrFileAttached;
    // Two spaces separate the names, which must not produce an empty word between them.
    m.Subject = "C:\\FILES\\A.ZIP  C:\\FILES\\b.zip";
    Message("2.MSG", m);

    ScanNetmail(list);

    // Source is the message that named the file. Path keeps the subject's spelling, so b.zip stays
    // lower case here.
    ExpectEntries({{skAttachedFile, "C:\\FILES\\A.ZIP", "C:\\FD\\MAIL\\2.MSG", 1, c.action},
                   {skAttachedFile, "C:\\FILES\\b.zip", "C:\\FD\\MAIL\\2.MSG", 1, c.action}});
    EXPECT_EQ(Lines(), (Lines_t{"-- Scanning netmail....", "--   2.MSG -> node@example.org",
                                std::string("--   C:\\FILES\\A.ZIP 10b") + c.suffix,
                                std::string("--   C:\\FILES\\b.zip 20b") + c.suffix}));
  }
}

// Text counts from behind the kludge line, or behind the first line when there is no kludge. Two
// characters are too few and three are enough: "Hi" gives no message entry, while "Hi" with its CR
// does.
TEST_F(ScanNetmailTest, FileAttachWithTextOfItsOwnAlsoSendsTheMessage) {
  Redirect("2:230/150 node@example.org Node");
  Sized("FILES/A.ZIP", 10);
  struct Case {
    std::string text;
    bool messageEntry;
  };
  for (const Case& c : {Case{"", false}, Case{Kludge("INTL", "2:230/150 2:230/1"), false},
                        Case{Kludge("INTL", "2:230/150 2:230/1") + "Hi", false},
                        Case{Kludge("INTL", "2:230/150 2:230/1") + "Hi\r", true},
                        Case{Kludge("INTL", "2:230/150 2:230/1") + "Hi!", true},
                        Case{Kludge("INTL", "2:230/150 2:230/1") + "Here it is\r", true},
                        Case{"First line only\r", false}, Case{"First line\rand a second\r", true}}) {
    SCOPED_TRACE(c.text);
    list.Clear();
    TStoredMessage m = To(230, 150, c.text);
    m.Attribute |= fixtures::attrFileAttached;
    m.Subject = "C:\\FILES\\A.ZIP";
    Message("2.MSG", m);

    ScanNetmail(list);

    // File entries come before the message entry, so index 0 is the attach in both outcomes.
    ASSERT_EQ(list.Count, c.messageEntry ? 2 : 1);
    EXPECT_EQ(list.Entries[0].Kind, skAttachedFile);
    if (c.messageEntry) {
      EXPECT_EQ(list.Entries[1].Kind, skMessagePacket);
    }
  }
}

// An attach naming no file at all is dropped together with its text. One whose files are merely
// missing still sends its message, without any file entry.
TEST_F(ScanNetmailTest, FileAttachWithoutNamesOrWithMissingFiles) {
  Redirect("2:230/150 node@example.org Node");
  TStoredMessage empty = To(230, 150, Kludge("MSGID", "2:230/1 1234abcd") + "Plenty of text of its own\r");
  empty.Attribute |= fixtures::attrFileAttached;
  TStoredMessage missing = To(230, 150, Kludge("MSGID", "2:230/1 1234abcd") + "Plenty of text of its own\r");
  missing.Attribute |= fixtures::attrFileAttached;
  missing.Subject = "C:\\FILES\\GONE.ZIP C:\\FILES\\EMPTY.ZIP";
  // A listed file of zero bytes is treated like a missing one and reported as not found.
  Write("FILES/EMPTY.ZIP", "");
  Message("2.MSG", empty);
  Message("3.MSG", missing);

  ScanNetmail(list);

  ExpectEntries({{skMessagePacket, "C:\\FD\\MAIL\\3.MSG", "", 1, asNone}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning netmail....", "--   2.MSG -> node@example.org",
                              "--   No files in message", "--   3.MSG -> node@example.org",
                              "--   C:\\FILES\\GONE.ZIP not found", "--   C:\\FILES\\EMPTY.ZIP not found",
                              "--   Message text " + std::to_string(SizeOf(missing)) + "b"}));
}

// A subject that fills its 72 bytes has no NUL: the name ends with the
// field and never runs on into the date that follows it.
TEST_F(ScanNetmailTest, SubjectFillingItsFieldIsReadWithinIt) {
  Redirect("2:230/150 node@example.org Node");
  const std::string name = "C:\\F\\" + std::string(67, 'A');
  ASSERT_EQ(name.size(), 72u);
  Sized("F/" + std::string(67, 'A'), 5);
  TStoredMessage m = To(230, 150, "");
  m.Attribute |= fixtures::attrFileAttached;
  m.Subject = name;
  // Puts a digit right behind the subject, so reading past the field would show up in the path.
  m.DateTime = "05 Jan 98  13:09:00";
  Message("2.MSG", m);

  ScanNetmail(list);

  ExpectEntries({{skAttachedFile, name, "C:\\FD\\MAIL\\2.MSG", 1, asNone}});
  // The heading, the message and the file: a name read wrongly would change the entry checked
  // above.
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(ScanNetmailTest, KludgesWithoutValues) {
  Redirect("2:230/150 node@example.org Node");
  Sized("FILES/A.ZIP", 10);
  // The literals are split after \x01 because a hexadecimal escape takes all hex digits that
  // follow, and the F of FLAGS is one.
  for (const std::string& text :
       {std::string("\x01" "FLAGS"), std::string("\x01" "TOPT\r\x01" "INTL\r"),
        std::string("\x01" "INTL 2\r\x01" "TOPT \r"), std::string("\x01" "FLAGS\r\x01" "TOPT"),
        std::string("\x01" "FLAGS \x01" "TOPT\r")}) {
    // Prints the text with its control characters escaped, so a failing case can be recognised.
    SCOPED_TRACE(::testing::PrintToString(text));
    list.Clear();
    TStoredMessage m = To(230, 150, text);
    m.Attribute |= fixtures::attrFileAttached;
    m.Subject = "C:\\FILES\\A.ZIP";
    Message("2.MSG", m);

    ScanNetmail(list);

    // No point, no zone, no action: the message is for 2:230/150.0. (A last
    // kludge without its CR leaves its own name behind as "text".)
    ASSERT_GE(list.Count, 1);
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ((TExpectedEntry{skAttachedFile, "C:\\FILES\\A.ZIP", "C:\\FD\\MAIL\\2.MSG", 1, asNone}),
              list.Entries[0]);
  }
}

// Too short, empty, unopenable, unreadable, or a folder: none of these gives an entry or a line.
// The intact 7.MSG comes last to show that the scan got past them all.
TEST_F(ScanNetmailTest, BrokenMessagesArePassedOverSilently) {
  Redirect("2:230/150 node@example.org Node");
  const std::string good = To(230, 150).Bytes();
  Write("FD/MAIL/2.MSG", good.substr(0, 189));  // one byte short of a header
  Write("FD/MAIL/3.MSG", "");
  Write("FD/MAIL/4.MSG", good);
  // Faults are attached to the host path, so the file is first written normally and then made to
  // fail.
  platform::files::SetFault(At("FD/MAIL/4.MSG"), platform::files::TFault::OpenFails);
  Write("FD/MAIL/5.MSG", good);
  platform::files::SetFault(At("FD/MAIL/5.MSG"), platform::files::TFault::ReadFails);
  fixtures::MakeDirs(At("FD/MAIL/6.MSG"));  // a folder is no message
  Write("FD/MAIL/7.MSG", good);

  ScanNetmail(list);

  ExpectEntries({{skMessagePacket, "C:\\FD\\MAIL\\7.MSG", "", 1, asNone}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning netmail....", "--   7.MSG -> node@example.org",
                              "--   Message text " + std::to_string(good.size()) + "b"}));
}

TEST_F(ScanNetmailTest, MissingFolderOrAFileInItsPlace) {
  Configuration.NetmailDir = "C:\\NOWHERE\\";
  ScanNetmail(list);
  Write("FD/FILE", "not a folder");
  Configuration.NetmailDir = "C:\\FD\\FILE\\";
  ScanNetmail(list);
  // With no folder configured the scan does nothing, not even writing its heading; three calls
  // therefore leave two pairs of lines.
  Configuration.NetmailDir.clear();
  ScanNetmail(list);

  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning netmail....", "-- Directory not found", "-- Scanning netmail....",
                              "-- Directory not found"}));
}

// DisableCheck silences the reports about messages, files and missing names, while the entries are
// still made.
TEST_F(ScanNetmailTest, WithDisableCheckOnlyTheScanningLineIsWritten) {
  Configuration.DisableCheck = true;
  Redirect("2:230/150 node@example.org Node");
  Sized("FILES/A.ZIP", 10);
  TStoredMessage attach = To(230, 150, Kludge("MSGID", "2:230/1 1234abcd") + "Some words of its own\r");
  // Kill-sent applies to the message entry alone. The attached file keeps asNone, because its
  // action comes from a FLAGS kludge and there is none.
  attach.Attribute |= fixtures::attrFileAttached | fixtures::attrKillSent;
  attach.Subject = "C:\\FILES\\A.ZIP C:\\FILES\\MISSING.ZIP";
  TStoredMessage empty = To(230, 150);
  empty.Attribute |= fixtures::attrFileAttached;
  Message("2.MSG", attach);
  Message("3.MSG", empty);

  ScanNetmail(list);

  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning netmail...."}));
  ExpectEntries({{skAttachedFile, "C:\\FILES\\A.ZIP", "C:\\FD\\MAIL\\2.MSG", 1, asNone},
                 {skMessagePacket, "C:\\FD\\MAIL\\2.MSG", "", 1, asDelete}});
}

TEST_F(ScanNetmailTest, AFullListTakesNoFurtherWordsOrMessages) {
  // Leaves exactly one free place. The fillers have size 0, so the total at the end is that of the
  // one file added.
  for (int i = 0; i < MaxSendEntries - 1; ++i) ASSERT_TRUE(AddSendEntry(list, skPacket, "P", "", 1, asDelete, 0));
  Redirect("2:230/150 node@example.org Node");
  Sized("FILES/A.ZIP", 10);
  // Long enough to be sent as well, but by then the list is full, so neither an entry nor a
  // "Message text" line appears.
  TStoredMessage m = To(230, 150, Kludge("MSGID", "2:230/1 1234abcd") + "Some words of its own\r");
  m.Attribute |= fixtures::attrFileAttached;
  m.Subject = "C:\\FILES\\A.ZIP C:\\FILES\\MISSING.ZIP";
  Message("2.MSG", m);

  ScanNetmail(list);

  EXPECT_EQ(list.Count, MaxSendEntries);
  EXPECT_EQ(list.Entries[MaxSendEntries - 1].Path, "C:\\FILES\\A.ZIP");
  // Once full, the next word is passed over before it is looked up.
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning netmail....", "--   2.MSG -> node@example.org",
                              "--   C:\\FILES\\A.ZIP 10b"}));
  EXPECT_EQ(list.TotalBytes, 10);
}
