/*
 * Checks how ScanVfido turns the packets (.PKT) and list files (.LST) of the VfidoDir folder into
 * send entries and log lines. The tests write such files, add redirects that map a packet's
 * destination to a mail address, run the scan and compare list and log. The two kinds of file are
 * tied by name: 00000001.LST takes its destination from 00000001.PKT. A packet with attached files
 * leads to one entry for each usable line of its list, while a packet without them becomes an
 * entry itself. Lists are handled before packets, and both add to the same send list.
 */
#include "tests/outbound/ScanTest.h"

using fixtures::TextLines;
using fixtures::TPackedMessage;
using fixtures::TPacket;
using Lines_t = std::vector<std::string>;

class ScanVfidoTest : public ScanTest {
 protected:
  // The base SetUp has to run first: it replaces Configuration with a fresh one, which would wipe
  // a VfidoDir set before it. The folder is made here so that "Directory not found" can come up
  // only where a test points VfidoDir elsewhere.
  void SetUp() override {
    ScanTest::SetUp();
    Configuration.VfidoDir = "C:\\VFIDO\\";
    fixtures::MakeDirs(At("VFIDO"));
  }
  // Builds a packet with a single message. The message gets only net and node, so zone and point
  // reach the scan through the packet's Dest.
  static TPacket PacketTo(fixtures::TAddress dest, uint16_t attribute) {
    TPacket p;
    p.Dest = dest;
    TPackedMessage m;
    m.DestNet = dest.Net;
    m.DestNode = dest.Node;
    m.Attribute = attribute;
    // These two names do not decide what is sent: the expected paths come from the lines of the
    // .LST file.
    m.Subject = attribute & fixtures::attrFileAttached ? "A.ZIP B.ZIP" : "Hello";
    m.Text = "Some text\r";
    p.Messages.push_back(m);
    return p;
  }
  void Packet(std::string_view name, const TPacket& packet) const {
    Write("VFIDO/" + std::string(name), packet.Bytes());
  }
};

TEST_F(ScanVfidoTest, ListFileNamesTheFilesAndItsPacketStaysBehind) {
  Redirect("2:230/150 node@example.org Node");
  Packet("00000001.PKT", PacketTo({2, 230, 150, 0}, fixtures::attrFileAttached));
  // The empty line gives no entry. The leading ^ turns into asDelete, an unmarked line into
  // asNone, and the lower-case path comes back in capitals.
  Write("VFIDO/00000001.LST", TextLines({"C:\\FILES\\A.ZIP", "", "^c:\\files\\b.zip"}));
  Sized("FILES/A.ZIP", 10);
  Sized("FILES/B.ZIP", 20);

  ScanVfido(list);

  ExpectEntries({{skListedFile, "C:\\FILES\\A.ZIP", "C:\\VFIDO\\00000001.LST", 1, asNone},
                 {skListedFile, "C:\\FILES\\B.ZIP", "C:\\VFIDO\\00000001.LST", 1, asDelete}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning VFIDO netmail....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "--   C:\\FILES\\A.ZIP 10b", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "--   C:\\FILES\\B.ZIP 20b (Delete after)"}));
  // 10 + 20: the packet that stays behind adds nothing.
  EXPECT_EQ(list.TotalBytes, 30);
}

TEST_F(ScanVfidoTest, PacketThatAttachesNothingTravelsWhole) {
  Redirect("2:230/150 node@example.org Node");
  const TPacket packet = PacketTo({2, 230, 150, 0}, fixtures::attrPrivate);
  Packet("00000002.PKT", packet);
  const std::string size = std::to_string(packet.Bytes().size());

  ScanVfido(list);

  // A packet entry has no source list, and asDelete comes without any mark asking for it.
  ExpectEntries({{skPacket, "C:\\VFIDO\\00000002.PKT", "", 1, asDelete}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning VFIDO netmail....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "--   C:\\VFIDO\\00000002.PKT " + size + "b"}));
  EXPECT_EQ(list.TotalBytes, static_cast<int32_t>(packet.Bytes().size()));
  EXPECT_EQ(list.UniqueBytes, list.TotalBytes);
}

// The expected number is the redirect's position in the order added, counted from 1; 0 stands for
// no entry. Point 8 does not fall back on the redirect of its node, and zone 0 matches nothing
// although OurZone is 2, so a zone left at 0 is not filled in.
TEST_F(ScanVfidoTest, PacketAddressMatchesExactlyWithItsPoint) {
  Redirect("2:230/150 node@example.org Node");
  Redirect("2:230/150.7 point@example.org Point");
  struct Case {
    fixtures::TAddress dest;
    uint16_t redirect;
  };
  for (const Case& c : {Case{{2, 230, 150, 0}, 1}, Case{{2, 230, 150, 7}, 2}, Case{{2, 230, 150, 8}, 0},
                        Case{{0, 230, 150, 0}, 0}, Case{{1, 230, 150, 0}, 0}}) {
    SCOPED_TRACE(std::to_string(c.dest.Zone) + "." + std::to_string(c.dest.Point));
    // The list is emptied and the packet overwritten under the same name, so each round sees only
    // its own address.
    list.Clear();
    Packet("00000002.PKT", PacketTo(c.dest, 0));
    ScanVfido(list);
    if (c.redirect == 0) {
      EXPECT_EQ(list.Count, 0);
      continue;
    }
    ASSERT_EQ(list.Count, 1);
    EXPECT_EQ(list.Entries[0].Redirect, c.redirect);
  }
}

TEST_F(ScanVfidoTest, ListFileWithoutItsPacketIsIgnored) {
  Redirect("2:230/150 node@example.org Node");
  // The file named by all four lists exists and has bytes, so only the packets can be the reason
  // that nothing is listed.
  Sized("FILES/A.ZIP", 10);
  Write("VFIDO/00000003.LST", TextLines({"C:\\FILES\\A.ZIP"}));                // no packet
  Write("VFIDO/00000004.LST", TextLines({"C:\\FILES\\A.ZIP"}));
  Write("VFIDO/00000004.PKT", "");                                         // empty packet
  Write("VFIDO/00000005.LST", TextLines({"C:\\FILES\\A.ZIP"}));
  // One byte short of the 58-byte packet header.
  Write("VFIDO/00000005.PKT", PacketTo({2, 230, 150, 0}, fixtures::attrFileAttached).Header().substr(0, 57));
  Write("VFIDO/00000006.LST", TextLines({"C:\\FILES\\A.ZIP"}));
  Packet("00000006.PKT", PacketTo({2, 230, 999, 0}, fixtures::attrFileAttached));  // no redirect

  ScanVfido(list);

  EXPECT_EQ(list.Count, 0);
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning VFIDO netmail...."}));
}

TEST_F(ScanVfidoTest, ListLinesAreCutAt80AndRemapped) {
  Configuration.FlowRemapFrom = "D:\\";
  Configuration.FlowRemapTo = "C:\\LONGER\\";
  Redirect("2:230/150 node@example.org Node");
  Packet("00000001.PKT", PacketTo({2, 230, 150, 0}, fixtures::attrFileAttached));
  // The 9 characters of the folder and 71 Ns make exactly 80, so the word added behind them in the
  // list falls off and the name still fits.
  const std::string name80 = "C:\\FILES\\" + std::string(71, 'N');
  Sized("FILES/" + std::string(71, 'N'), 5);
  // The remapped line is 87 long and is cut back to 80; the long line is read as its first 80.
  Sized("LONGER/FILES/" + std::string(64, 'M'), 6);
  // The # turns into asTruncate. The line with ~ leaves neither an entry nor a log line, although
  // the file it names exists.
  Write("VFIDO/00000001.LST",
        TextLines({name80 + "IGNORED", "#D:\\FILES\\" + std::string(77, 'M'), "~" + name80}));

  ScanVfido(list);

  // The new folder part takes 16 characters, which leaves room for 64 Ms in a path of 80.
  ExpectEntries({{skListedFile, name80, "C:\\VFIDO\\00000001.LST", 1, asNone},
                 {skListedFile, "C:\\LONGER\\FILES\\" + std::string(64, 'M'), "C:\\VFIDO\\00000001.LST", 1,
                  asTruncate}});
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning VFIDO netmail....", "-- Remapping D:\\ -> C:\\LONGER\\",
                              "-- Redirect 2:230/150.0 -> node@example.org (Node)", "--   " + name80 + " 5b",
                              "-- Remapping D:\\ -> C:\\LONGER\\",
                              "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "--   C:\\LONGER\\FILES\\" + std::string(64, 'M') + " 6b (Zero/truncate after)"}));
}

TEST_F(ScanVfidoTest, MissingAndUnopenableFilesOfAList) {
  Redirect("2:230/150 node@example.org Node");
  Packet("00000001.PKT", PacketTo({2, 230, 150, 0}, fixtures::attrFileAttached));
  Write("VFIDO/00000001.LST", TextLines({"C:\\FILES\\GONE.ZIP", "C:\\FILES\\EMPTY.ZIP"}));
  // A file without bytes gets its redirect line, then neither an entry nor a message of its own.
  Write("FILES/EMPTY.ZIP", "");
  Packet("00000002.PKT", PacketTo({2, 230, 150, 0}, fixtures::attrFileAttached));
  Write("VFIDO/00000002.LST", TextLines({"C:\\FILES\\EMPTY.ZIP"}));
  // A list that cannot be opened is reported by its own name, with no redirect line before it.
  platform::files::SetFault(At("VFIDO/00000002.LST"), platform::files::TFault::OpenFails);

  ScanVfido(list);

  EXPECT_EQ(list.Count, 0);
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning VFIDO netmail....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "-- Could not find C:\\FILES\\GONE.ZIP",
                              "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "-- Could not open C:\\VFIDO\\00000002.LST"}));
}

TEST_F(ScanVfidoTest, BrokenPacketsArePassedOverSilently) {
  Redirect("2:230/150 node@example.org Node");
  const TPacket good = PacketTo({2, 230, 150, 0}, 0);
  const std::string bytes = good.Bytes();
  Write("VFIDO/00000001.PKT", "");
  Write("VFIDO/00000002.PKT", bytes.substr(0, 57));       // header cut short
  Write("VFIDO/00000003.PKT", bytes.substr(0, 58 + 20));  // packed message header cut short
  // The two zero bytes end the packet where its first message would begin.
  Write("VFIDO/00000004.PKT", good.Header() + std::string(2, '\0'));  // no message at all
  Write("VFIDO/00000005.PKT", bytes);
  platform::files::SetFault(At("VFIDO/00000005.PKT"), platform::files::TFault::OpenFails);
  // A folder that bears a packet's name.
  fixtures::MakeDirs(At("VFIDO/00000006.PKT"));
  Write("VFIDO/00000007.PKT", bytes);

  ScanVfido(list);

  ExpectEntries({{skPacket, "C:\\VFIDO\\00000007.PKT", "", 1, asDelete}});
  // The scanning line, then the redirect and size lines of packet 7; the six before it leave no
  // trace in the log.
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(ScanVfidoTest, MissingFolderIsReportedForListsAndForPackets) {
  Configuration.VfidoDir = "C:\\NOWHERE\\";
  ScanVfido(list);
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning VFIDO netmail....", "-- Directory not found", "-- Directory not found"}));

  // Without this the lines of the first scan would still be there for the check below. An empty
  // VfidoDir suppresses even the scanning line.
  activity.Clear();
  Configuration.VfidoDir.clear();
  ScanVfido(list);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ScanVfidoTest, WithDisableCheckOnlyTheScanningLineIsWritten) {
  Configuration.DisableCheck = true;
  // With a remap set, a remapping line would otherwise be due. No path here contains an X, so the
  // entries keep their paths.
  Configuration.FlowRemapFrom = "X";
  Configuration.FlowRemapTo = "Y";
  Redirect("2:230/150 node@example.org Node");
  Packet("00000001.PKT", PacketTo({2, 230, 150, 0}, fixtures::attrFileAttached));
  Write("VFIDO/00000001.LST", TextLines({"C:\\FILES\\A.ZIP", "C:\\FILES\\GONE.ZIP"}));
  Sized("FILES/A.ZIP", 3);
  Packet("00000002.PKT", PacketTo({2, 230, 150, 0}, 0));
  Packet("00000003.PKT", PacketTo({2, 230, 150, 0}, fixtures::attrFileAttached));
  Write("VFIDO/00000003.LST", "");
  platform::files::SetFault(At("VFIDO/00000003.LST"), platform::files::TFault::OpenFails);

  ScanVfido(list);

  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning VFIDO netmail...."}));
  // Only the log falls silent: the missing file and the unopenable list are still left out, and
  // the other file and packet still get their entries.
  ExpectEntries({{skListedFile, "C:\\FILES\\A.ZIP", "C:\\VFIDO\\00000001.LST", 1, asNone},
                 {skPacket, "C:\\VFIDO\\00000002.PKT", "", 1, asDelete}});
}

TEST_F(ScanVfidoTest, AFullListTakesNoFurtherFilesOrPackets) {
  // Leaves a single free slot. The fillers add no bytes, so the total of 3 at the end is A.ZIP
  // alone.
  for (int i = 0; i < MaxSendEntries - 1; ++i) ASSERT_TRUE(AddSendEntry(list, skPacket, "P", "", 1, asDelete, 0));
  Redirect("2:230/150 node@example.org Node");
  Packet("00000001.PKT", PacketTo({2, 230, 150, 0}, fixtures::attrFileAttached));
  Write("VFIDO/00000001.LST", TextLines({"C:\\FILES\\A.ZIP", "C:\\FILES\\B.ZIP"}));
  Sized("FILES/A.ZIP", 3);
  Sized("FILES/B.ZIP", 4);
  Packet("00000002.PKT", PacketTo({2, 230, 150, 0}, 0));

  ScanVfido(list);

  EXPECT_EQ(list.Count, MaxSendEntries);
  EXPECT_EQ(list.Entries[MaxSendEntries - 1].Path, "C:\\FILES\\A.ZIP");
  // B.ZIP still gets its redirect line before the full list turns it away; the packet after it
  // gets no line at all.
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning VFIDO netmail....", "-- Redirect 2:230/150.0 -> node@example.org (Node)",
                              "--   C:\\FILES\\A.ZIP 3b", "-- Redirect 2:230/150.0 -> node@example.org (Node)"}));
  EXPECT_EQ(list.TotalBytes, 3);
}
