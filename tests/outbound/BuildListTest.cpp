/*
 * Lays out flow files, packets and stored messages on disk, lets BuildList scan them, and compares
 * both the filled list and the report lines. Settings and redirects have to be in place before the
 * call, as the scan works from them. Several addresses may name one file: the total counts it for
 * each entry, the unique bytes count it once, and the difference is the reported saving. The later
 * tests cover a second building during the first, an error in the middle, and the limits of
 * AddSendEntry called directly.
 */
#include <unistd.h>

#include <thread>

#include "tests/outbound/ScanTest.h"

using fixtures::TextLines;
using Lines_t = std::vector<std::string>;

class BuildListTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    Configuration.OutboundDir = "C:\\BT\\OUT";
    fixtures::MakeDirs(At("BT/OUT"));
  }
  // Redirects 2:230/1 .. 2:230/count, each with a flow file naming the files.
  void FlowFiles(int count, std::initializer_list<std::string_view> lines) {
    for (int node = 1; node <= count; ++node) {
      Redirect("2:230/" + std::to_string(node) + " n" + std::to_string(node) + "@example.org Node");
      // A flow file is named by net and node as four hex digits each: 230 is 00E6, so node 1 gets
      // 00E60001.FLO. The cast to 16 bits asks for counts below 65536.
      Write("BT/OUT/00E6" + HexWord(static_cast<uint16_t>(node)) + ".FLO", TextLines(lines));
    }
  }
};

TEST_F(BuildListTest, NothingAtAll) {
  EXPECT_FALSE(BuildList(list));
  EXPECT_EQ(Lines(), (Lines_t{"-- Scanning outbound....", "-- 0 systems redirected.",
                              "-- 0 file(s) to be sent 0 bytes.", "-- Nothing to send"}));
}

TEST_F(BuildListTest, OneFileForThreeAddressesSavesTwoThirds) {
  Sized("FILES/NODELIST.ZIP", 1000);
  FlowFiles(3, {"C:\\FILES\\NODELIST.ZIP"});

  EXPECT_TRUE(BuildList(list));

  EXPECT_EQ(list.Count, 3);
  // Three entries of 1000 bytes make 3000; the file itself counts once, which saves 2000, and 2000
  // of 3000 is 66.7 per cent, reported as 67.
  EXPECT_EQ(list.UniqueBytes, 1000);
  const Lines_t lines = Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines_t(lines.end() - 4, lines.end()),
            (Lines_t{"-- 3 systems redirected.", "-- 3 file(s) to be sent 3000 bytes.",
                     "-- Multiple files found, total savings 2000 bytes (67%)", "-- 1000 bytes to be transfered"}));
}

TEST_F(BuildListTest, SavingsPercentStaysRightForLargeTotals) {
  // 30 MB x 100 does not fit 32 bits; the per cent must still be 67.
  fixtures::WriteBytes(At("FILES/BIG.ZIP"), "");
  // truncate needs an existing file, hence the empty one written first; it then grows to its size
  // without data.
  ASSERT_EQ(truncate(At("FILES/BIG.ZIP").c_str(), 30000000), 0);
  FlowFiles(3, {"C:\\FILES\\BIG.ZIP"});

  EXPECT_TRUE(BuildList(list));

  const Lines_t lines = Lines();
  // The saving times 100 is 6,000,000,000, more than even an unsigned 32-bit number holds.
  EXPECT_EQ(lines[lines.size() - 2], "-- Multiple files found, total savings 60000000 bytes (67%)");
  EXPECT_EQ(lines.back(), "-- 30000000 bytes to be transfered");
}

// Totals are 64-bit: a file of a few gigabytes is neither negative nor
// wrapped (sparse files, so no disk space is used).
TEST_F(BuildListTest, FilesOfSeveralGigabytesCountInFull) {
  fixtures::WriteBytes(At("FILES/HUGE.ZIP"), "");
  ASSERT_EQ(truncate(At("FILES/HUGE.ZIP").c_str(), 3000000000LL), 0);
  FlowFiles(1, {"C:\\FILES\\HUGE.ZIP"});

  EXPECT_TRUE(BuildList(list));
  EXPECT_EQ(Lines()[Lines().size() - 2], "-- 1 file(s) to be sent 3000000000 bytes.");
  EXPECT_EQ(list.UniqueBytes, 3000000000LL);
}

TEST_F(BuildListTest, AFileAbove4GiBNamedTwiceCountsTwiceInTotalAndOnceUnique) {
  const int64_t big = (int64_t{1} << 32) + 10;
  fixtures::WriteBytes(At("FILES/BIGGER.ZIP"), "");
  ASSERT_EQ(truncate(At("FILES/BIGGER.ZIP").c_str(), big), 0);
  FlowFiles(2, {"C:\\FILES\\BIGGER.ZIP"});
  // Cut to 32 bits the size would be 10 bytes, and the building would be turned down by this
  // minimum.
  Configuration.MinimumBytes = 2000000000;

  EXPECT_TRUE(BuildList(list));
  EXPECT_EQ(list.TotalBytes, 2 * big);
  EXPECT_EQ(list.UniqueBytes, big);
  EXPECT_EQ(Lines().back(), "-- " + std::to_string(big) + " bytes to be transfered");
}

TEST_F(BuildListTest, DifferentFilesAreNoSavings) {
  Sized("FILES/A.ZIP", 10);
  Sized("FILES/B.ZIP", 20);
  FlowFiles(1, {"C:\\FILES\\A.ZIP", "C:\\FILES\\B.ZIP"});

  EXPECT_TRUE(BuildList(list));
  EXPECT_EQ(Lines().back(), "-- No files to multiple addresses");
}

TEST_F(BuildListTest, MinimumChecks) {
  Sized("FILES/A.ZIP", 12500);
  Sized("FILES/B.ZIP", 12500);
  Sized("FILES/C.ZIP", 12500);
  Sized("FILES/D.ZIP", 12500);
  struct Case {
    uint16_t minimumFiles;
    int32_t minimumBytes;
    bool result;
    const char* last;
  };
  // Four entries of 50,000 bytes to four addresses each: the byte minimum
  // is tested against the bytes to transfer, not the 200,000 bytes total.
  FlowFiles(4, {"C:\\FILES\\A.ZIP", "C:\\FILES\\B.ZIP", "C:\\FILES\\C.ZIP", "C:\\FILES\\D.ZIP"});
  // 17 is one above the 16 entries. 100000 lies between the 50000 bytes to transfer and the total
  // of 200000, so a test against the wrong sum would let it pass. 50000 is met exactly and passes,
  // and 0 sets no minimum.
  for (const Case& c : {Case{17, 0, false, "-- To few files to send, minimum 17 files before sending"},
                        Case{16, 100000, false, "-- To few bytes to send, minimum 100000 bytes before sending"},
                        Case{16, 50000, true, "-- 50000 bytes to be transfered"},
                        Case{0, 0, true, "-- 50000 bytes to be transfered"}}) {
    SCOPED_TRACE(c.last);
    activity.Clear();
    Configuration.MinimumFiles = c.minimumFiles;
    Configuration.MinimumBytes = c.minimumBytes;
    EXPECT_EQ(BuildList(list), c.result);
    EXPECT_EQ(Lines().back(), c.last);
    EXPECT_EQ(list.Count, 16);  // the list stays filled for Check
  }
}

TEST_F(BuildListTest, OnlyEmptyPacketsGiveNoFurtherLine) {
  Redirect("2:230/150 node@example.org Node");
  Write("BT/OUT/00E60096.OUT", "");
  Write("BT/OUT/00E60096.CUT", "");

  // Two entries were found, so this is not the case of nothing to send, but with zero bytes the
  // result is false all the same.
  EXPECT_FALSE(BuildList(list));
  EXPECT_EQ(list.Count, 2);
  const Lines_t lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines_t(lines.end() - 2, lines.end()),
            (Lines_t{"-- 1 systems redirected.", "-- 2 file(s) to be sent 0 bytes."}));
}

TEST_F(BuildListTest, ScansRunInOrderAndTheListIsBuiltAfresh) {
  Configuration.NetmailDir = "C:\\MAIL\\";
  Configuration.VfidoDir = "C:\\VFIDO\\";
  Redirect("2:230/150 node@example.org Node");
  Sized("BT/OUT/00E60096.OUT", 1);
  fixtures::TStoredMessage message;
  Write("MAIL/2.MSG", message.Bytes());
  fixtures::TPacket packet;
  packet.Messages.push_back({});
  Write("VFIDO/00000001.PKT", packet.Bytes());
  // A leftover entry and 77 leftover bytes must both vanish: neither the entries nor the total
  // below may hold them.
  AddSendEntry(list, skPacket, "STALE", "", 1, asDelete, 77);
  list.TotalBytes = 77;

  EXPECT_TRUE(BuildList(list));

  ExpectEntries({{skPacket, "C:\\BT\\OUT\\00E60096.OUT", "", 1, asDelete},
                 {skMessagePacket, "C:\\MAIL\\2.MSG", "", 1, asNone},
                 {skPacket, "C:\\VFIDO\\00000001.PKT", "", 1, asDelete}});
  const int64_t expected = 1 + static_cast<int64_t>(message.Bytes().size() + packet.Bytes().size());
  EXPECT_EQ(list.TotalBytes, expected);
  EXPECT_EQ(Lines()[0], "-- Scanning outbound....");
}

// Another building while one is under way returns false at once and
// writes nothing; here the second one starts from inside the first's
// first report line.
TEST_F(BuildListTest, ASecondBuildingWhileOneRunsReturnsAtOnce) {
  Redirect("2:230/150 node@example.org Node");
  Sized("BT/OUT/00E60096.OUT", 5);
  int inner = -1;
  activity.SendMemo().SetListeners(
      [&](const platform::forms::TMemo&, std::string_view line) {
        if (line != "-- Scanning outbound....") return;
        // The join keeps the first building inside its report line until the second one has
        // returned. A second building that waited for the first would hang here.
        std::thread second([&] { inner = BuildList(list) ? 1 : 0; });
        second.join();
      },
      nullptr);

  EXPECT_TRUE(BuildList(list));
  activity.SendMemo().SetListeners(nullptr, nullptr);

  EXPECT_EQ(inner, 0);
  EXPECT_EQ(list.Count, 1);
  EXPECT_EQ(Lines().size(), 7u);  // the first building's lines only
}

TEST_F(BuildListTest, ConversionErrorEndsTheBuildingAndReleasesIt) {
  Redirect("2:230/150 node@example.org Node");
  // The net abc is no number. This redirect comes second, so the file of the first is already in
  // the list when the error is thrown.
  Redirect("2:abc/1 bad@example.org Bad");
  Sized("BT/OUT/00E60096.OUT", 5);

  EXPECT_THROW(BuildList(list), EConvertError);
  EXPECT_EQ(list.Count, 1);  // what was added before the error stays

  Configuration.Redirects[1].Address = "2:230/151.0";
  // Success here shows that the exception released the building; had it stayed marked as running,
  // this call would return false at once.
  EXPECT_TRUE(BuildList(list));
}

TEST_F(BuildListTest, DuplicateRuleComparesWithEveryEarlierEntry) {
  EXPECT_TRUE(AddSendEntry(list, skPacket, "C:\\X", "", 1, asDelete, 10));
  EXPECT_TRUE(AddSendEntry(list, skListedFile, "C:\\X", "C:\\F.FLO", 1, asNone, 10));     // same as a packet
  EXPECT_TRUE(AddSendEntry(list, skAttachedFile, "c:\\x", "C:\\1.MSG", 2, asNone, 10));   // case differs
  EXPECT_TRUE(AddSendEntry(list, skMessageText, "C:\\X", "", 2, asNone, 10));             // kinds 0, 3, 4 always count
  EXPECT_EQ(list.TotalBytes, 40);
  // The sum is 10 + 0 + 10 + 10: only the second entry, with the exact name of the packet before
  // it, adds nothing.
  EXPECT_EQ(list.UniqueBytes, 30);

  while (list.Count < MaxSendEntries) ASSERT_TRUE(AddSendEntry(list, skPacket, "P", "", 1, asDelete, 1));
  EXPECT_FALSE(AddSendEntry(list, skPacket, "Q", "", 1, asDelete, 1000));
  EXPECT_EQ(list.Count, MaxSendEntries);
  // The first four entries hold 40 bytes and each filler holds one. The refused entry's 1000 bytes
  // are not added.
  EXPECT_EQ(list.TotalBytes, 40 + MaxSendEntries - 4);
}
