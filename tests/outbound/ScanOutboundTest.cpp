/*
 * Runs ScanOutbound over a made-up Binkley-style outbound folder and checks the entries it puts in
 * the send list, the lines it writes to the activity and the byte totals. A test first sets the
 * configuration and adds redirects, then writes packets and flow files, and scans last, because
 * the scan takes what is on disk at that moment. File names are the net and node in hexadecimal:
 * 2:230/150 gives 00E60096, as 230 is 00E6 and 150 is 0096. Expected entries give the kind, path,
 * flow file, number of the redirect counted from 1, and what to do after sending.
 */
#include <unistd.h>

#include <algorithm>

#include "tests/outbound/ScanTest.h"

using fixtures::TextLines;
using Lines_t = std::vector<std::string>;

class ScanOutboundTest : public ScanTest {
 protected:
  // OutboundDir is the DOS spelling of the folder made here. It exists but is empty, so a redirect
  // for zone 2 without files is a quiet case, while the folders of other zones and of points are
  // missing until a test writes into them.
  void SetUp() override {
    ScanTest::SetUp();
    Configuration.OutboundDir = "C:\\BT\\OUT";
    fixtures::MakeDirs(At("BT/OUT"));
  }
};

// Zone 2 uses the configured folder itself, zone 1 the same name with .001 added, and a point a
// .PNT folder named after its node. Point 7 is thus 00E60096.PNT\00000007, and 1:105/42 is
// OUT.001\0069002A, as 105 is 0069 and 42 is 002A.
TEST_F(ScanOutboundTest, FindsTheFilesOfZonePointAndOtherZoneAddresses) {
  Redirect("2:230/150 node@example.org Node");
  Redirect("2:230/150.7 point@example.org Point");
  Redirect("1:105/42 far@example.org Far Away");
  Sized("BT/OUT/00E60096.OUT", 10);
  Sized("BT/OUT/00E60096.PNT/00000007.OUT", 20);
  Sized("BT/OUT.001/0069002A.OUT", 30);

  ScanOutbound(list);

  ExpectEntries({{skPacket, "C:\\BT\\OUT\\00E60096.OUT", "", 1, asDelete},
                 {skPacket, "C:\\BT\\OUT\\00E60096.PNT\\00000007.OUT", "", 2, asDelete},
                 {skPacket, "C:\\BT\\OUT.001\\0069002A.OUT", "", 3, asDelete}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....",
                              "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "--   C:\\BT\\OUT\\00E60096.OUT 10b",
                              "--   1 file(s) for address (10b)",
                              "-- Redirect 2:230/150.7 -> point@example.org (Point)",
                              "--   C:\\BT\\OUT\\00E60096.PNT\\00000007.OUT 20b",
                              "--   1 file(s) for address (20b)",
                              "-- Redirect 1:105/42.0 -> far@example.org (Far Away)",
                              "--   C:\\BT\\OUT.001\\0069002A.OUT 30b",
                              "--   1 file(s) for address (30b)"}));
  // 10 + 20 + 30 bytes. The two totals agree because no file is named twice.
  EXPECT_EQ(list.TotalBytes, 60);
  EXPECT_EQ(list.UniqueBytes, 60);
}

TEST_F(ScanOutboundTest, PacketAndTwoFlowLinesGiveThreeEntriesWhileRequestAndBusyFilesAreIgnored) {
  Redirect("2:230/150 node@example.org Node");
  Sized("BT/OUT/00E60096.OUT", 100);
  // The empty line in the middle must be skipped without a report; taken as a name, it would add a
  // "Could not find" line. The lower-case name is found as well and its Path comes out in upper
  // case.
  Write("BT/OUT/00E60096.FLO", TextLines({"C:\\FILES\\A.ZIP", "", "^c:\\files\\b.zip"}));
  Write("BT/OUT/00E60096.REQ", TextLines({"FILES"}));
  Write("BT/OUT/00E60096.BSY", "");
  Sized("FILES/A.ZIP", 200);
  Sized("FILES/B.ZIP", 300);

  ScanOutbound(list);

  // The listed files come first because .FLO sorts before .OUT, although the packet was written
  // first. Only the line with "^" gives asDelete; a plain line leaves its file alone, while the
  // packet itself is deleted after sending.
  ExpectEntries({{skListedFile, "C:\\FILES\\A.ZIP", "C:\\BT\\OUT\\00E60096.FLO", 1, asNone},
                 {skListedFile, "C:\\FILES\\B.ZIP", "C:\\BT\\OUT\\00E60096.FLO", 1, asDelete},
                 {skPacket, "C:\\BT\\OUT\\00E60096.OUT", "", 1, asDelete}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....",
                              "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "--   C:\\FILES\\A.ZIP 200b",
                              "--   C:\\FILES\\B.ZIP 300b (Delete after)",
                              "--   C:\\BT\\OUT\\00E60096.OUT 100b",
                              "--   3 file(s) for address (600b)"}));
  EXPECT_EQ(list.TotalBytes, 600);
}

// Linux mailers write lower-case names; every flavour counts alike, in
// listing order, and the flow file's Source carries its extension upper case.
TEST_F(ScanOutboundTest, EveryFlavourOfLowerCaseNamesIsTaken) {
  using fixtures::TFlavour;
  struct Case {
    TFlavour flavour;
    const char* packet;
    const char* flow;
  };
  for (const Case& c : {Case{TFlavour::Normal, "out", "FLO"}, Case{TFlavour::Crash, "cut", "CLO"},
                        Case{TFlavour::Hold, "hut", "HLO"}, Case{TFlavour::Direct, "dut", "DLO"},
                        Case{TFlavour::Immediate, "iut", "ILO"}}) {
    SCOPED_TRACE(c.packet);
    // The cases share one fixture, so the list and the redirects are emptied each time. Otherwise
    // the second case would find two redirects of the same address and take its files twice.
    list.Clear();
    Configuration.RedirectCount = 0;
    Redirect("2:230/150 node@example.org Node");
    const std::string base = At(fixtures::BinkleyBase("BT/OUT", {2, 230, 150, 0}, 2));
    fixtures::WriteSized(base + "." + fixtures::PacketExtension(c.flavour), 5);
    // This flow file ends its lines with a bare "\n", so both line endings are covered across the
    // tests. The "#" asks for truncation after sending.
    fixtures::WriteBytes(base + "." + fixtures::FlowExtension(c.flavour), TextLines({"#c:\\files\\a.zip"}, "\n"));
    Sized("FILES/A.ZIP", 7);

    ScanOutbound(list);

    // Listing order is by upper-case name: ?LO sorts before ?UT.
    ASSERT_EQ(list.Count, 2);
    const TSendEntry& listed = list.Entries[0];
    const TSendEntry& packet = list.Entries[1];
    // The packet keeps its extension as it is on disk, while the base is in upper case. The flow
    // file differs: its extension in Source is upper case too.
    EXPECT_EQ(packet.Path, std::string("C:\\BT\\OUT\\00E60096.") + c.packet);
    EXPECT_EQ(packet.AfterSend, asDelete);
    EXPECT_EQ(listed.Path, "C:\\FILES\\A.ZIP");
    EXPECT_EQ(listed.Source, std::string("C:\\BT\\OUT\\00E60096.") + c.flow);
    EXPECT_EQ(listed.AfterSend, asTruncate);
    // Both names must go before the next case, or its scan would also find this flavour's files
    // and the count of 2 would not hold.
    unlink((base + "." + fixtures::PacketExtension(c.flavour)).c_str());
    unlink((base + "." + fixtures::FlowExtension(c.flavour)).c_str());
  }
}

TEST_F(ScanOutboundTest, LinePrefixesAndCase) {
  struct Case {
    const char* line;
    const char* path;  // nullptr: no entry
    TAfterSend action;
    const char* report;
  };
  Sized("OUT/FILE.ZIP", 9);
  for (const Case& c : {
           Case{"^C:\\OUT\\FILE.ZIP", "C:\\OUT\\FILE.ZIP", asDelete, "--   C:\\OUT\\FILE.ZIP 9b (Delete after)"},
           Case{"#C:\\OUT\\FILE.ZIP", "C:\\OUT\\FILE.ZIP", asTruncate,
                "--   C:\\OUT\\FILE.ZIP 9b (Zero/truncate after)"},
           Case{"c:\\out\\file.zip", "C:\\OUT\\FILE.ZIP", asNone, "--   C:\\OUT\\FILE.ZIP 9b"},
           // Only "^" and "#" are prefixes: anything else is part of the name.
           Case{"!C:\\OUT\\FILE.ZIP", nullptr, asNone, "-- Could not find !C:\\OUT\\FILE.ZIP"},
           Case{"^#C:\\OUT\\FILE.ZIP", nullptr, asNone, "-- Could not find #C:\\OUT\\FILE.ZIP"},
           Case{"^", nullptr, asNone, "-- Could not find "},
       }) {
    SCOPED_TRACE(c.line);
    list.Clear();
    Configuration.RedirectCount = 0;
    activity.Clear();
    Redirect("2:230/150 node@example.org Node");
    Write("BT/OUT/00E60096.FLO", TextLines({c.line}));

    ScanOutbound(list);

    // A file that is found gives four lines: scanning, redirect, the file and the summary. Without
    // an entry the summary is left out, which makes three. In both cases the line of interest has
    // index 2.
    ASSERT_EQ(Lines().size(), c.path ? 4u : 3u);
    EXPECT_EQ(Lines()[2], c.report);
    if (c.path) {
      ExpectEntries({{skListedFile, c.path, "C:\\BT\\OUT\\00E60096.FLO", 1, c.action}});
    } else {
      EXPECT_EQ(list.Count, 0);
    }
  }
}

// A line a mailer on the same outbound has already sent starts with "~": it
// gives no entry and no line at all, not even a remapping report.
TEST_F(ScanOutboundTest, LinesMarkedSentByAMailerArePassedOverSilently) {
  // Remapping is switched on so that its report would show if a "~" line got that far. Of the
  // three lines, just the last gives "-- Remapping", so the mark is tested before the remap and
  // the look-up.
  Configuration.FlowRemapFrom = "D:\\";
  Configuration.FlowRemapTo = "C:\\";
  Redirect("2:230/150 node@example.org Node");
  Sized("FILES/A.ZIP", 4);
  Write("BT/OUT/00E60096.FLO", TextLines({"~D:\\FILES\\A.ZIP", "~^missing", "^D:\\FILES\\A.ZIP"}, "\n"));

  ScanOutbound(list);

  ExpectEntries({{skListedFile, "C:\\FILES\\A.ZIP", "C:\\BT\\OUT\\00E60096.FLO", 1, asDelete}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "-- Remapping D:\\ -> C:\\", "--   C:\\FILES\\A.ZIP 4b (Delete after)",
                              "--   1 file(s) for address (4b)"}));
}

// A listed file of no bytes exists, so it is not reported as missing either; it leaves no trace in
// the activity. An empty packet still gives an entry and counts in the summary with 0b.
TEST_F(ScanOutboundTest, EmptyListedFilesAreLeftOutButEmptyPacketsAreTaken) {
  Redirect("2:230/150 node@example.org Node");
  Write("BT/OUT/00E60096.OUT", "");
  Write("BT/OUT/00E60096.FLO", TextLines({"C:\\FILES\\EMPTY.ZIP"}));
  Write("FILES/EMPTY.ZIP", "");

  ScanOutbound(list);

  ExpectEntries({{skPacket, "C:\\BT\\OUT\\00E60096.OUT", "", 1, asDelete}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "--   C:\\BT\\OUT\\00E60096.OUT 0b", "--   1 file(s) for address (0b)"}));
}

// In c:\a\a\x.zip the first "a\" becomes "B\", giving C:\B\A\X.ZIP with 11 bytes; the match
// ignores case. The second line does not contain "A\" and stays as it is, yet the remapping is
// reported for it too.
TEST_F(ScanOutboundTest, FlowRemapReplacesTheFirstOccurrenceAndIsReportedForEveryLine) {
  Configuration.FlowRemapFrom = "A\\";
  Configuration.FlowRemapTo = "B\\";
  Redirect("2:230/150 node@example.org Node");
  Sized("B/A/X.ZIP", 11);
  Sized("B/B/X.ZIP", 99);  // what replacing every occurrence would find
  Write("BT/OUT/00E60096.FLO", TextLines({"c:\\a\\a\\x.zip", "C:\\ELSEWHERE\\Y.ZIP"}));

  ScanOutbound(list);

  ExpectEntries({{skListedFile, "C:\\B\\A\\X.ZIP", "C:\\BT\\OUT\\00E60096.FLO", 1, asNone}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "-- Remapping A\\ -> B\\", "--   C:\\B\\A\\X.ZIP 11b",
                              "-- Remapping A\\ -> B\\", "-- Could not find C:\\ELSEWHERE\\Y.ZIP",
                              "--   1 file(s) for address (11b)"}));
}

// The entry keeps the line's own spelling beside its upper-case Path, the
// remapped part as configured: with both spellings on disk, the size is
// that of the file the line spells.
TEST_F(ScanOutboundTest, AnEntryKeepsTheSpellingOfItsLine) {
  Configuration.FlowRemapFrom = "D:\\FILES\\";
  Configuration.FlowRemapTo = "C:\\FILES\\";
  Redirect("2:230/150 node@example.org Node");
  Sized("FILES/Mixed.Zip", 11);
  Sized("FILES/MIXED.ZIP", 99);
  Write("BT/OUT/00E60096.FLO", TextLines({"^d:\\files\\Mixed.Zip"}));

  ScanOutbound(list);

  ExpectEntries({{skListedFile, "C:\\FILES\\MIXED.ZIP", "C:\\BT\\OUT\\00E60096.FLO", 1, asDelete}});
  EXPECT_EQ(list.Entries[0].File, "C:\\FILES\\Mixed.Zip");
  // 11 is the size of Mixed.Zip. A look-up by the upper-case Path would have given the 99 bytes of
  // MIXED.ZIP.
  EXPECT_EQ(list.UniqueBytes, 11);
}

TEST_F(ScanOutboundTest, RemappedLineStaysWithinTheLineLength) {
  Configuration.FlowRemapFrom = "C:\\A\\";
  // The replacement has 3 + 70 + 1 = 74 characters and takes the place of 5. The line of 245
  // therefore grows to 314 and has to be cut to 255, which leaves 181 of the 240 N's.
  Configuration.FlowRemapTo = "C:\\" + std::string(70, 'B') + "\\";
  Redirect("2:230/150 node@example.org Node");
  Write("BT/OUT/00E60096.FLO", TextLines({"C:\\A\\" + std::string(240, 'N')}));

  ScanOutbound(list);

  ASSERT_EQ(Lines().size(), 4u);
  // The full line is 255 characters; the activity shows its first 132.
  const std::string expected = "C:\\" + std::string(70, 'B') + "\\" + std::string(255 - 74, 'N');
  // The text before the name takes 18 characters, so 114 characters of the name appear within the
  // 132.
  EXPECT_EQ(Lines()[3], ("-- Could not find " + expected).substr(0, 132));
}

// Each redirect sets up reports that must stay silent: a missing listed file and a remapping for
// the first, a missing folder for zone 3, and a flow file that cannot be opened for node 151. The
// setting affects the reports alone; the entries are still taken, with the remap applied.
TEST_F(ScanOutboundTest, WithDisableCheckOnlyTheScanningLineIsWritten) {
  Configuration.DisableCheck = true;
  Configuration.FlowRemapFrom = "X:\\";
  Configuration.FlowRemapTo = "C:\\";
  Redirect("2:230/150 node@example.org Node");
  Redirect("3:1/1 nowhere@example.org Nowhere");
  Redirect("2:230/151 broken@example.org Broken");
  Sized("BT/OUT/00E60096.OUT", 3);
  Write("BT/OUT/00E60096.FLO", TextLines({"C:\\MISSING.ZIP", "^X:\\FILES\\A.ZIP"}));
  Sized("FILES/A.ZIP", 5);
  Write("BT/OUT/00E60097.FLO", "");
  platform::files::SetFault(At("BT/OUT/00E60097.FLO"), platform::files::TFault::OpenFails);

  ScanOutbound(list);

  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound...."}));
  ExpectEntries({{skListedFile, "C:\\FILES\\A.ZIP", "C:\\BT\\OUT\\00E60096.FLO", 1, asDelete},
                 {skPacket, "C:\\BT\\OUT\\00E60096.OUT", "", 1, asDelete}});
}

// For 1:105/42 and the point, the folder OUT.001 or 00E60096.PNT does not exist, and the report
// shows the pattern that was looked for. For 2:230/150 the folder is there without files, so its
// redirect line stands alone, with neither an error nor a summary.
TEST_F(ScanOutboundTest, MissingFolderIsReportedButAnEmptyOneIsNot) {
  Redirect("1:105/42 far@example.org Far");
  Redirect("2:230/150 node@example.org Node");
  Redirect("2:230/150.9 point@example.org Point");

  ScanOutbound(list);

  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....", "-- Redirect 1:105/42.0 -> far@example.org (Far)",
                              "-- Outbound not available for 1:105/42.0 (C:\\BT\\OUT.001\\0069002A.*)",
                              "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "-- Redirect 2:230/150.9 -> point@example.org (Point)",
                              "-- Outbound not available for 2:230/150.9 (C:\\BT\\OUT\\00E60096.PNT\\00000009.*)"}));
  EXPECT_EQ(list.Count, 0);
}

// Without redirects the scan still announces itself. Without an outbound folder it does nothing at
// all, not even the first line, although a redirect and a packet are present by then.
TEST_F(ScanOutboundTest, NoOutboundOrNoRedirect) {
  ScanOutbound(list);
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound...."}));

  activity.Clear();
  Configuration.OutboundDir.clear();
  Redirect("2:230/150 node@example.org Node");
  Sized("BT/OUT/00E60096.OUT", 3);
  ScanOutbound(list);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(list.Count, 0);
}

TEST_F(ScanOutboundTest, UnopenableFlowFileIsReportedAndTheScanGoesOn) {
  Redirect("2:230/150 node@example.org Node");
  Write("BT/OUT/00E60096.FLO", TextLines({"C:\\FILES\\A.ZIP"}));
  Sized("BT/OUT/00E60096.OUT", 8);
  Sized("FILES/A.ZIP", 5);
  // The failure is reported where the flow file comes in the listing, before the packet, because
  // .FLO sorts before .OUT. A.ZIP exists, so it is missing from the list only because its flow
  // file was never read.
  platform::files::SetFault(At("BT/OUT/00E60096.FLO"), platform::files::TFault::OpenFails);

  ScanOutbound(list);

  ExpectEntries({{skPacket, "C:\\BT\\OUT\\00E60096.OUT", "", 1, asDelete}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "-- Could not open C:\\BT\\OUT\\00E60096.FLO", "--   C:\\BT\\OUT\\00E60096.OUT 8b",
                              "--   1 file(s) for address (8b)"}));
}

// A flow file that fails while it is read ends there, quietly: what it
// named before the failure stands, and the other files are still taken.
TEST_F(ScanOutboundTest, FlowFileFailingToReadEndsQuietly) {
  Redirect("2:230/150 node@example.org Node");
  Write("BT/OUT/00E60096.FLO", TextLines({"C:\\FILES\\A.ZIP"}));
  Write("BT/OUT/00E60096.HLO", TextLines({"C:\\FILES\\B.ZIP"}));
  Sized("FILES/A.ZIP", 5);
  Sized("FILES/B.ZIP", 6);
  // The read fails from the start here, so A.ZIP is never named. The .HLO file sorts after the
  // .FLO file, so its entry shows that the scan went on past the failure. Unlike a failed open,
  // nothing is written to the activity.
  platform::files::SetFault(At("BT/OUT/00E60096.FLO"), platform::files::TFault::ReadFails);

  ScanOutbound(list);

  ExpectEntries({{skListedFile, "C:\\FILES\\B.ZIP", "C:\\BT\\OUT\\00E60096.HLO", 1, asNone}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "--   C:\\FILES\\B.ZIP 6b", "--   1 file(s) for address (6b)"}));
}

// Each address gets its own entry, as the file is sent twice: 2 x 1000 bytes in total. UniqueBytes
// counts the path once, and the different case in the second flow file does not make it a second
// file.
TEST_F(ScanOutboundTest, TheSameFileForTwoAddressesCountsOnceInUniqueBytes) {
  Redirect("2:230/150 one@example.org One");
  Redirect("2:230/151 two@example.org Two");
  Sized("FILES/NODELIST.ZIP", 1000);
  Write("BT/OUT/00E60096.FLO", TextLines({"C:\\FILES\\NODELIST.ZIP"}));
  Write("BT/OUT/00E60097.HLO", TextLines({"c:\\files\\nodelist.zip"}));

  ScanOutbound(list);

  ExpectEntries({{skListedFile, "C:\\FILES\\NODELIST.ZIP", "C:\\BT\\OUT\\00E60096.FLO", 1, asNone},
                 {skListedFile, "C:\\FILES\\NODELIST.ZIP", "C:\\BT\\OUT\\00E60097.HLO", 2, asNone}});
  EXPECT_EQ(list.TotalBytes, 2000);
  EXPECT_EQ(list.UniqueBytes, 1000);
}

TEST_F(ScanOutboundTest, AFullListTakesNothingMoreAndTheSummaryCountsWhatWasAdded) {
  // Leaves exactly one free place. The filler entries have a size of 0, so the total checked at
  // the end comes from the scan alone.
  for (int i = 0; i < MaxSendEntries - 1; ++i) ASSERT_TRUE(AddSendEntry(list, skPacket, "P", "", 1, asDelete, 0));
  Redirect("2:230/150 node@example.org Node");
  // In listing order .CUT comes first and takes the last place, then come .FLO and .OUT. A.ZIP and
  // the .OUT packet are found but no longer fit, so they get no line and do not count in the
  // summary.
  Sized("BT/OUT/00E60096.CUT", 10);
  Sized("BT/OUT/00E60096.OUT", 11);
  Write("BT/OUT/00E60096.FLO", TextLines({"C:\\FILES\\A.ZIP", "C:\\FILES\\MISSING.ZIP"}));
  Sized("FILES/A.ZIP", 20);

  ScanOutbound(list);

  EXPECT_EQ(list.Count, MaxSendEntries);
  EXPECT_EQ(list.Entries[MaxSendEntries - 1].Path, "C:\\BT\\OUT\\00E60096.CUT");
  // A missing file is still reported: the look-up comes before the full test.
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "--   C:\\BT\\OUT\\00E60096.CUT 10b",
                              "-- Could not find C:\\FILES\\MISSING.ZIP", "--   1 file(s) for address (10b)"}));
  EXPECT_EQ(list.TotalBytes, 10);
}

// Names that only look like an address's files, and flow lines that cannot
// name one ordinary file, never become entries.
TEST_F(ScanOutboundTest, NamesThatAreNoFilesOfTheAddress) {
  Redirect("2:230/150 node@example.org Node");
  Sized("BT/OUT/00E60096.OUT.TMP", 5);   // not the mailer's 8.3 name
  Sized("BT/OUT/00E60096", 5);           // no extension
  fixtures::MakeDirs(At("BT/OUT/00E60096.HUT"));  // a folder
  fixtures::MakeDirs(At("FILES/SUB"));
  // Both patterns in the flow file match this name. If they were expanded, an entry would appear;
  // instead they are reported as missing, just like the name of a folder.
  Sized("FILES/A1.ZIP", 5);
  Write("BT/OUT/00E60096.FLO", TextLines({"C:\\FILES\\SUB", "C:\\FILES\\A?.ZIP", "C:\\FILES\\*.*"}));

  ScanOutbound(list);

  EXPECT_EQ(list.Count, 0);
  // The wrongly named files and the folder called .HUT are passed over without a report. Only the
  // flow file's lines are reported, and without an entry there is no summary.
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "-- Could not find C:\\FILES\\SUB", "-- Could not find C:\\FILES\\A?.ZIP",
                              "-- Could not find C:\\FILES\\*.*"}));
}

TEST_F(ScanOutboundTest, GarbageAndOverlongFlowFilesAreReadSafely) {
  Redirect("2:230/150 node@example.org Node");
  std::string garbage;
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The
  // multiplication wraps around at 32 bits, which is well defined for an unsigned type, and bits
  // 16 to 23 become the next byte.
  uint32_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1103515245u + 12345u;
    garbage += static_cast<char>(seed >> 16);
  }
  Write("BT/OUT/00E60096.FLO", garbage);
  // Ten thousand characters on one line: read as its first 255.
  Sized("FILES/A.ZIP", 6);
  // The line after the long one names a real file. It is found only if the rest of the long line
  // is dropped rather than read on as further lines.
  Write("BT/OUT/00E60096.HLO", "C:\\FILES\\" + std::string(10000, 'Q') + "\r\nC:\\FILES\\A.ZIP\r\n");

  ScanOutbound(list);

  // Whatever the garbage names, the overlong line is one line, cut at 255.
  const Lines_t lines = Lines();
  // "C:\FILES\" has 9 characters, so 246 Q's bring the name to 255. The activity then cuts the
  // whole report to 132 characters.
  const std::string cut = "-- Could not find C:\\FILES\\" + std::string(255 - 9, 'Q');
  EXPECT_NE(std::find(lines.begin(), lines.end(), cut.substr(0, 132)), lines.end());
  // At least one entry is needed before Count - 1 is used as an index. The last entry is checked,
  // not the first, because .FLO sorts before .HLO and an entry from the garbage would come
  // earlier.
  ASSERT_GE(list.Count, 1);
  EXPECT_EQ(list.Entries[list.Count - 1].Path, "C:\\FILES\\A.ZIP");
  EXPECT_EQ(list.Entries[list.Count - 1].Source, "C:\\BT\\OUT\\00E60096.HLO");
}

// The second redirect has no zone before the colon, and converting it throws. What the first
// redirect added stays in the list, so a caller that catches the error finds a partly filled list;
// the third redirect is never reached, although its packet exists.
TEST_F(ScanOutboundTest, UnreadableAddressStopsTheScan) {
  Redirect("2:230/150 node@example.org Node");
  Redirect(":230/1 bad@example.org Bad");
  Redirect("2:230/151 late@example.org Late");
  Sized("BT/OUT/00E60096.OUT", 5);
  Sized("BT/OUT/00E60097.OUT", 5);

  EXPECT_THROW(ScanOutbound(list), EConvertError);
  ExpectEntries({{skPacket, "C:\\BT\\OUT\\00E60096.OUT", "", 1, asDelete}});
}

// The folder is read once for all its addresses: each address takes only
// the names of its own base, in any case, and a second REDIRECT of one
// address takes them again.
TEST_F(ScanOutboundTest, AddressesOfOneFolderEachTakeTheirOwnNames) {
  Redirect("2:230/150 a@example.org A");
  Redirect("2:230/151 b@example.org B");
  Redirect("2:230/150 again@example.org Again");
  Redirect("2:230/152 c@example.org C");
  // This name and the next differ in case, yet both belong to node 150. They sort by their
  // upper-case names, so .HUT comes before .out, and the path takes the base in upper case with
  // the extension as it is on disk.
  Sized("BT/OUT/00e60096.out", 10);
  Sized("BT/OUT/00E60096.HUT", 20);
  Sized("BT/OUT/00E60097.cut", 30);
  Sized("BT/OUT/00E60099.OUT", 40);  // an address without a redirect
  Sized("BT/OUT/00E6009.OUT", 50);   // no mailer's name
  // One digit too many: it begins with 00E60097, so comparing just the start of the name would
  // give it to 2:230/151. The name above has one digit too few.
  Sized("BT/OUT/00E600970.OUT", 60);

  ScanOutbound(list);

  // The files of node 150 appear under redirect 1 and again under redirect 3, so taking a name
  // does not use it up. Redirect 4 has no files and gives neither an entry nor a summary line.
  ExpectEntries({{skPacket, "C:\\BT\\OUT\\00E60096.HUT", "", 1, asDelete},
                 {skPacket, "C:\\BT\\OUT\\00E60096.out", "", 1, asDelete},
                 {skPacket, "C:\\BT\\OUT\\00E60097.cut", "", 2, asDelete},
                 {skPacket, "C:\\BT\\OUT\\00E60096.HUT", "", 3, asDelete},
                 {skPacket, "C:\\BT\\OUT\\00E60096.out", "", 3, asDelete}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....",
                              "-- Redirect 2:230/150.0 -> a@example.org (A)",
                              "--   C:\\BT\\OUT\\00E60096.HUT 20b",
                              "--   C:\\BT\\OUT\\00E60096.out 10b",
                              "--   2 file(s) for address (30b)",
                              "-- Redirect 2:230/151.0 -> b@example.org (B)",
                              "--   C:\\BT\\OUT\\00E60097.cut 30b",
                              "--   1 file(s) for address (30b)",
                              "-- Redirect 2:230/150.0 -> again@example.org (Again)",
                              "--   C:\\BT\\OUT\\00E60096.HUT 20b",
                              "--   C:\\BT\\OUT\\00E60096.out 10b",
                              "--   2 file(s) for address (30b)",
                              "-- Redirect 2:230/152.0 -> c@example.org (C)"}));
}
