/*
 * Checks how a path in DOS or Unix form is matched to names on disk that differ in case, and what
 * opening, creating, renaming, deleting and listing do with the match. Each test lays out files
 * under exact names in a scratch folder, which drive C: leads to, and then reaches them through
 * other spellings. The scratch object's own calls afterwards look at the disk itself, so a wrongly
 * created second spelling would show up. Several tests keep names that differ only in case side by
 * side and so need a case-sensitive file system.
 */
#include <gtest/gtest.h>

#include "Scratch.h"
#include "platform/files/Files.h"

using namespace platform::files;
using Names = std::vector<std::string>;

namespace {

// Changes ASCII letters only and leaves every other byte alone, so the scratch path becomes a
// spelling of itself that can be found only by ignoring case.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

class ResolveTest : public ::testing::Test {
 protected:
  TScratch s_;
};

TEST_F(ResolveTest, EveryFormOfAFolderFindsTheLowerCaseFolderOnDisk) {
  s_.MakeDir("bt");
  s_.MakeDir("bt/out");
  const std::string out = s_ / "bt/out";
  // All these forms must end in one path without a final separator. "C:BT\OUT" counts from the top
  // of the drive, and ".." cancels NOPE although no such folder exists. The last two forms give
  // the whole scratch path in capitals, so the look-up has to correct case from the root down, not
  // just below the drive.
  for (const std::string& form : {std::string("C:\\BT\\OUT"), std::string("c:\\bt\\out"), std::string("C:/BT/OUT/"),
                                  std::string("C:\\\\BT\\.\\OUT\\"), std::string("C:BT\\OUT"),
                                  std::string("C:\\BT\\NOPE\\..\\OUT"), std::string("C:/./BT//OUT/."),
                                  Upper(s_.Path()) + "/BT/OUT/", Upper(s_.Path()) + "\\BT\\OUT"}) {
    EXPECT_EQ(ResolvePath(form), out) << form;
    EXPECT_TRUE(DirectoryExists(form)) << form;
  }
  // Going up from the top of a drive stays there: the result is the scratch folder, not its
  // parent.
  EXPECT_EQ(ResolvePath("C:.."), s_.Path());
  EXPECT_EQ(ResolvePath("C:..\\BT"), s_ / "bt");
  // An unmapped letter is the root.
  EXPECT_EQ(ResolvePath("Q:\\"), "/");
  EXPECT_EQ(ResolvePath("Q:" + Upper(s_.Path()) + "\\BT"), s_ / "bt");
}

TEST_F(ResolveTest, MissingNamesKeepTheCaseGiven) {
  s_.MakeDir("bt");
  s_.MakeFile("bt/file.txt");
  EXPECT_EQ(ResolvePath("C:\\BT\\New.TXT"), s_ / "bt/New.TXT");
  // The part that exists takes its case from the disk, here "bt"; from the first missing name on,
  // the rest is kept as given.
  EXPECT_EQ(ResolvePath("C:\\BT\\NOPE\\X.TXT"), s_ / "bt/NOPE/X.TXT");
  // A file where a folder is expected ends the look-up.
  EXPECT_EQ(ResolvePath("C:\\BT\\FILE.TXT\\X"), s_ / "bt/file.txt/X");
  EXPECT_FALSE(FileExists("C:\\BT\\FILE.TXT\\X"));
}

TEST_F(ResolveTest, SeveralMatchesTakeTheExactOneElseTheFirstInByteOrder) {
  s_.MakeDir("m");
  // Each file holds its own name, so its content tells which of the matches was really opened.
  for (const char* name : {"foo", "Foo", "FOO", "Bar", "bar"}) s_.MakeFile(std::string("m/") + name, name);
  struct Case { const char* given; const char* found; };
  // "fOO" equals none of the three names exactly. Capitals come before small letters in byte
  // order, so FOO precedes Foo and foo and is taken; "BAR" gets "Bar" in the same way.
  for (const Case& c : {Case{"foo", "foo"}, Case{"Foo", "Foo"}, Case{"FOO", "FOO"}, Case{"fOO", "FOO"},
                        Case{"BAR", "Bar"}, Case{"bar", "bar"}, Case{"bAR", "Bar"}}) {
    EXPECT_EQ(ResolvePath(std::string("C:\\M\\") + c.given), s_ / ("m/" + std::string(c.found))) << c.given;
    std::string content;
    ASSERT_TRUE(ReadWholeFile(std::string("C:\\M\\") + c.given, content));
    EXPECT_EQ(content, c.found);
  }
}

TEST_F(ResolveTest, CreatingTakesTheGivenCaseOrTheExistingFile) {
  s_.MakeDir("nf");
  s_.MakeFile("nf/NETFERRY.POS", "old position");
  {
    TTextWriter w;
    ASSERT_TRUE(w.Open("C:\\NF\\HIGHEST.DAT", false));
    ASSERT_TRUE(w.Close());
  }
  {
    TFile f;
    ASSERT_TRUE(f.Open("C:\\NF\\netferry.POS", TFile::fmCreate));
    ASSERT_TRUE(f.Write("12 bytes....", 12));
    ASSERT_TRUE(f.Close());
  }
  {
    TFile f;
    // Appending to a missing file creates it, under the name as given.
    ASSERT_TRUE(f.Open("c:/nf/00000001.TXT", TFile::fmAppend));
    ASSERT_TRUE(f.Close());
  }
  // There is no "netferry.POS" beside the old file: creating under another case went to the
  // existing one.
  EXPECT_EQ(s_.Names("nf"), (Names{"00000001.TXT", "HIGHEST.DAT", "NETFERRY.POS"}));
  EXPECT_EQ(s_.Read("nf/NETFERRY.POS"), "12 bytes....");
  ASSERT_TRUE(CreateDirectory("C:\\NF\\Sub.PNT"));
  EXPECT_FALSE(CreateDirectory("C:\\NF\\SUB.pnt"));  // already there in another case
  EXPECT_TRUE(DirectoryExists(s_ / "nf/Sub.PNT"));
  EXPECT_TRUE(RemoveDirectory("C:\\NF\\SUB.PNT"));
  EXPECT_FALSE(s_.Exists("nf/Sub.PNT"));
}

TEST_F(ResolveTest, RenamingOntoAFileKeepsItsNameAndANewNameTakesTheGivenCase) {
  s_.MakeDir("nf");
  s_.MakeFile("nf/work.$$$", "new lines");
  s_.MakeFile("nf/Foo.TXT", "old lines");
  // Both names are looked up without regard to case. The target exists as "Foo.TXT", so it takes
  // over the content but keeps that spelling.
  ASSERT_TRUE(RenameFile("C:\\NF\\WORK.$$$", "C:\\NF\\FOO.TXT"));
  EXPECT_EQ(s_.Names("nf"), (Names{"Foo.TXT"}));
  EXPECT_EQ(s_.Read("nf/Foo.TXT"), "new lines");

  ASSERT_TRUE(RenameFile("C:\\NF\\foo.txt", "C:\\NF\\00010002.FLO"));
  EXPECT_EQ(s_.Names("nf"), (Names{"00010002.FLO"}));
  // The same file under another case: the name itself changes case.
  ASSERT_TRUE(RenameFile("C:\\NF\\00010002.FLO", "C:\\NF\\00010002.flo"));
  EXPECT_EQ(s_.Names("nf"), (Names{"00010002.flo"}));
  ASSERT_TRUE(RenameFile("C:\\NF\\00010002.FLO", "C:\\NF\\00010002.flo"));  // nothing to do
  EXPECT_EQ(s_.Names("nf"), (Names{"00010002.flo"}));

  EXPECT_FALSE(RenameFile("C:\\NF\\MISSING", "C:\\NF\\OTHER"));
  s_.MakeDir("nf/dir");
  EXPECT_FALSE(RenameFile("C:\\NF\\00010002.FLO", "C:\\NF\\DIR"));  // a folder is never replaced
  // Neither of the two refused renames may have moved or removed anything.
  EXPECT_EQ(s_.Names("nf"), (Names{"00010002.flo", "dir"}));
}

TEST_F(ResolveTest, DeletingFindsTheFileCaseInsensitivelyAndNeverAFolder) {
  s_.MakeDir("nf");
  s_.MakeFile("nf/netferry.pos");
  s_.MakeDir("nf/sub");
  EXPECT_TRUE(DeleteFile("C:\\NF\\NETFERRY.POS"));
  EXPECT_FALSE(DeleteFile("C:\\NF\\NETFERRY.POS"));
  // The name is found as "sub", but it is a folder, so the call fails and the folder stays.
  EXPECT_FALSE(DeleteFile("C:\\NF\\SUB"));
  EXPECT_EQ(s_.Names("nf"), (Names{"sub"}));
}

TEST_F(ResolveTest, AFolderWhereAFileIsExpectedIsNoOrdinaryFile) {
  s_.MakeDir("nf");
  s_.MakeDir("nf/DIR.TXT");
  const std::string path = "C:\\NF\\dir.txt";
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(DirectoryExists(path));
  EXPECT_EQ(FileSize(path), -1);
  TTextReader reader;
  EXPECT_FALSE(reader.Open(path));
  TTextWriter writer;
  EXPECT_FALSE(writer.Open(path, true));
  EXPECT_FALSE(writer.Open(path, false));
  // The creating modes must refuse too, rather than make a file beside the folder under the other
  // case.
  for (TFile::TMode mode : {TFile::fmRead, TFile::fmReadWrite, TFile::fmCreate, TFile::fmAppend}) {
    TFile f;
    EXPECT_FALSE(f.Open(path, mode)) << mode;
  }
  std::string content;
  EXPECT_FALSE(ReadWholeFile(path, content));
  EXPECT_TRUE(s_.Exists("nf/DIR.TXT"));
}

TEST_F(ResolveTest, OrdinaryFilesAreRegularFilesOrLinksToThemWithoutALeadingDot) {
  s_.MakeDir("nf");
  s_.MakeFile("nf/real.pkt", "12345");
  s_.Link("nf/link.pkt", s_ / "nf/real.pkt");
  s_.Link("nf/dangling.pkt", s_ / "nf/gone");
  s_.Link("nf/dirlink.pkt", s_.Path());
  s_.MakeFile("nf/.hidden.pkt", "1");
  s_.Link("nf/device.pkt", "/dev/null");
  struct Case { const char* name; bool file; int64_t size; };
  // Links are followed: LINK.PKT reports the 5 bytes of "12345" in its target. A link to nothing,
  // to a folder or to a device is no ordinary file, nor is a name with a leading dot, and for all
  // of these the size is -1.
  for (const Case& c : {Case{"REAL.PKT", true, 5}, Case{"LINK.PKT", true, 5}, Case{"DANGLING.PKT", false, -1},
                        Case{"DIRLINK.PKT", false, -1}, Case{".HIDDEN.PKT", false, -1},
                        Case{"DEVICE.PKT", false, -1}}) {
    const std::string path = std::string("C:\\NF\\") + c.name;
    EXPECT_EQ(FileExists(path), c.file) << c.name;
    EXPECT_EQ(FileSize(path), c.size) << c.name;
  }
  EXPECT_EQ(ListFiles("C:\\NF\\*.PKT"), (Names{"link.pkt", "real.pkt"}));
  // The link to a folder counts as a folder here, just as the link to a file counted as a file
  // above.
  EXPECT_EQ(ListFolders("C:\\NF\\*.PKT"), (Names{"dirlink.pkt"}));
}

TEST_F(ResolveTest, ListingsMatchCaseInsensitivelyInUpperCaseOrderTiesByBytes) {
  s_.MakeDir("nm");
  for (const char* name : {"b.MSG", "a.MSG", "A.msg", "C.MSG", ".hidden.MSG", "x.txt", "10.msg", "9.MSG"})
    s_.MakeFile(std::string("nm/") + name);
  s_.MakeDir("nm/D.MSG");
  s_.MakeDir("nm/e.msg");
  s_.MakeDir("nm/.git");
  // Names are compared as upper-case text, not as numbers, so "10.msg" comes before "9.MSG".
  // "A.msg" and "a.MSG" are equal in that form, and their bytes decide: capital A is the lower
  // one. The folders and the dot file match the pattern by ending but are left out.
  EXPECT_EQ(ListFiles("C:\\NM\\*.MSG"), (Names{"10.msg", "9.MSG", "A.msg", "a.MSG", "b.MSG", "C.MSG"}));
  EXPECT_EQ(ListFiles("c:/nm/*.*"), (Names{"10.msg", "9.MSG", "A.msg", "a.MSG", "b.MSG", "C.MSG", "x.txt"}));
  EXPECT_EQ(ListFiles("C:\\NM\\X.TXT"), (Names{"x.txt"}));
  // Long names alike in their first letters, and bytes beyond ASCII (which
  // keep their case and order after every ASCII letter).
  for (const char* name : {"abcdefgh1.pkt", "ABCDEFGH0.PKT", "abcdefgh0.pkt", "abcdefgh.pkt", "\xc3\xa9t\xc3\xa9.pkt",
                           "\xc3\x89T\xc3\x89.pkt", "zz.pkt"})
    s_.MakeFile(std::string("nm/") + name);
  // The dot is a lower byte than the digit 0, so "abcdefgh.pkt" comes before "ABCDEFGH0.PKT". The
  // last two names start with byte C3, above every ASCII letter, and are not brought to one case;
  // their second bytes, 89 and A9, set their order.
  EXPECT_EQ(ListFiles("C:\\NM\\*.PKT"), (Names{"abcdefgh.pkt", "ABCDEFGH0.PKT", "abcdefgh0.pkt", "abcdefgh1.pkt", "zz.pkt",
                                              "\xc3\x89T\xc3\x89.pkt", "\xc3\xa9t\xc3\xa9.pkt"}));
  EXPECT_EQ(ListFolders("C:\\NM\\*.*"), (Names{"D.MSG", "e.msg"}));
  EXPECT_EQ(ListFiles("C:\\NOWHERE\\*.*"), Names{});
  // With nothing after the final separator there is no pattern to match, so the list is empty
  // although the folder exists; a missing folder also gives an empty list.
  EXPECT_EQ(ListFiles("C:\\NM\\"), Names{});
}
