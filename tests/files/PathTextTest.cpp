/*
 * Checks the functions that treat a path as plain text, then the working folder that relative
 * paths start from. The first tests are tables of input and expected text and need no files on
 * disk. The later ones set a working folder inside a scratch folder and compare expansion, which
 * keeps the text as given, with resolution, which answers with the names on disk. The working
 * folder is shared by the whole process, so it is saved and put back around each of those tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "Scratch.h"
#include "platform/files/Files.h"

using namespace platform::files;

TEST(PathText, TakesPathsApartAtEitherSeparatorOrADrive) {
  struct Case { const char* path; const char* name; const char* folder; const char* ext; };
  // The name starts after the last slash, backslash or drive colon, and the folder keeps that
  // character, so folder plus name gives the path again. The extension runs from the last dot of
  // the name alone, dot included: "A.TAR.GZ" gives ".GZ", while "/opt/n.f/netferry" gives nothing
  // because its dot is in the folder.
  for (const Case& c : {
           Case{"C:\\NF\\IN\\FILE.ZIP", "FILE.ZIP", "C:\\NF\\IN\\", ".ZIP"},
           Case{"/opt/nf/IN\\FILE.ZIP", "FILE.ZIP", "/opt/nf/IN\\", ".ZIP"},
           Case{"/opt/nf/netferry", "netferry", "/opt/nf/", ""},
           Case{"/opt/n.f/netferry", "netferry", "/opt/n.f/", ""},
           Case{"C:\\DIR.X\\FILE", "FILE", "C:\\DIR.X\\", ""},
           Case{"C:FILE.PKT", "FILE.PKT", "C:", ".PKT"},
           Case{"A.TAR.GZ", "A.TAR.GZ", "", ".GZ"},
           Case{"/bt/out/", "", "/bt/out/", ""},
           Case{"C:\\NF\\", "", "C:\\NF\\", ""},
       }) {
    EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
    EXPECT_EQ(ExtractFilePath(c.path), c.folder) << c.path;
    EXPECT_EQ(ExtractFileExt(c.path), c.ext) << c.path;
  }
}

TEST(PathText, ChangesTheExtensionOfTheNameOnly) {
  EXPECT_EQ(ChangeFileExt("/opt/nf/netferry.EXE", ".INI"), "/opt/nf/netferry.INI");
  EXPECT_EQ(ChangeFileExt("/opt/n.f/netferry", ".FLT"), "/opt/n.f/netferry.FLT");
  // The only dot here is in the folder, so nothing is cut and ".BSY" is simply added. The next
  // line shows that an empty extension takes the old one away together with its dot.
  EXPECT_EQ(ChangeFileExt("C:\\OUT.001\\0069002A", ".BSY"), "C:\\OUT.001\\0069002A.BSY");
  EXPECT_EQ(ChangeFileExt("C:\\OUT\\0069002A.FLO", ""), "C:\\OUT\\0069002A");
}

TEST(PathText, RemovesOneFinalSeparatorButKeepsADriveRoot) {
  struct Case { const char* in; const char* out; };
  // "CC\" is as long as "C:\" but loses its separator, so the colon, not the length, marks a drive
  // root. Two final backslashes lose just one.
  for (const Case& c : {Case{"C:\\NF\\", "C:\\NF"}, Case{"/bt/out/", "/bt/out"}, Case{"C:\\", "C:\\"},
                        Case{"C:/", "C:/"}, Case{"\\", ""}, Case{"X\\\\", "X\\"}, Case{"", ""},
                        Case{"/bt/out", "/bt/out"}, Case{"CC\\", "CC"}})
    EXPECT_EQ(RemoveFinalSeparator(c.in), c.out) << c.in;
}

TEST(PathText, WildcardsMatchCaseInsensitivelyTheDosWay) {
  struct Case { const char* name; const char* pattern; bool match; };
  // A question mark takes exactly one character, so "*.?LO" refuses both ".LO" and ".FLOW". A
  // final ".*" also accepts a name without a dot, and "*." accepts only such names. For "abcabd"
  // against "*abd" the match fails at the first "abc", and the star must then take three more
  // characters and try again.
  for (const Case& c : {
           Case{"00010002.FLO", "*.?LO", true},   Case{"00010002.hlo", "*.?LO", true},
           Case{"00010002.LO", "*.?LO", false},   Case{"00010002.FLOW", "*.?LO", false},
           Case{"0001.MSG", "*.MSG", true},       Case{"1.msg", "*.MSG", true},
           Case{"MSG", "*.MSG", false},           Case{"A.B.MSG", "*.MSG", true},
           Case{"BASE.PKT", "BASE.*", true},      Case{"base", "BASE.*", true},
           Case{"BASEX.PKT", "BASE.*", false},    Case{"base.tar.gz", "BASE.*", true},
           Case{"README", "*.*", true},           Case{"README", "*", true},
           Case{"README", "*.", true},            Case{"READ.ME", "*.", false},
           Case{"X", "?", true},                  Case{"XY", "?", false},
           Case{"file.zip", "FILE.ZIP", true},    Case{"FILE.ZIPX", "FILE.ZIP", false},
           Case{"abcabd", "*abd", true},          Case{"aXbXc", "a*b*c", true},
           Case{"aXbX", "a*b*c", false},          Case{"00E60096.PNT", "*.PNT", true},
       })
    EXPECT_EQ(WildcardMatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

// TearDown runs before the members are destroyed, so the old working folder is back in place
// before scratch_ goes away.
class WorkingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = WorkingFolder(); }
  void TearDown() override { SetWorkingFolder(saved_); }
  std::string saved_;
  TScratch scratch_;
};

TEST_F(WorkingFolderTest, ExpansionUsesTheWorkingFolderTextAsItIs) {
  scratch_.MakeDir("nf");
  // Given in another case: the folder is found, its text is kept.
  std::string given = scratch_.Path() + "/NF";
  // The final backslash is accepted but not stored, which keeps expansion from doubling the
  // separator.
  ASSERT_TRUE(SetWorkingFolder(given + "\\"));
  EXPECT_EQ(WorkingFolder(), given);
  struct Case { const char* in; std::string out; };
  // Expansion removes "." and doubled separators, lets ".." cancel the name before it, and keeps a
  // final separator as typed. At a drive root ".." has nothing left to cancel:
  // "c:\NF\..\..\FLAG.OUT" becomes "c:\FLAG.OUT".
  for (const Case& c : {
           Case{"IN", given + "/IN"},
           Case{"IN\\", given + "/IN\\"},
           Case{"IN\\..\\OUT\\", given + "/OUT\\"},
           Case{".\\HEADER.TXT", given + "/HEADER.TXT"},
           Case{"..\\X", scratch_.Path() + "/X"},
           Case{"C:\\NF\\IN", "C:\\NF\\IN"},
           Case{"c:\\NF\\..\\..\\FLAG.OUT", "c:\\FLAG.OUT"},
           Case{"C:\\", "C:\\"},
           Case{"/opt//nf/./IN/", "/opt/nf/IN/"},
           Case{"/opt/nf/IN\\FILE.ZIP", "/opt/nf/IN\\FILE.ZIP"},
       })
    EXPECT_EQ(ExpandFileName(c.in), c.out) << c.in;
}

TEST_F(WorkingFolderTest, RelativePathsResolveAgainstItWithoutChangingTheProcessFolder) {
  char before[4096];
  ASSERT_TRUE(::getcwd(before, sizeof before));
  scratch_.MakeDir("nf");
  scratch_.MakeDir("nf/in");
  scratch_.MakeFile("nf/in/x.txt", "x");
  ASSERT_TRUE(SetWorkingFolder("C:\\NF"));
  EXPECT_EQ(WorkingFolder(), "C:\\NF");
  EXPECT_TRUE(FileExists("IN\\X.TXT"));
  EXPECT_EQ(ResolvePath("in/X.txt"), scratch_ / "nf/in/x.txt");
  char after[4096];
  ASSERT_TRUE(::getcwd(after, sizeof after));
  // The working folder must be kept by the layer itself; setting it through chdir would make these
  // two differ.
  EXPECT_STREQ(before, after);
}

TEST_F(WorkingFolderTest, AMissingFolderIsRefusedAndChangesNothing) {
  scratch_.MakeFile("file.txt");
  const std::string was = WorkingFolder();
  EXPECT_FALSE(SetWorkingFolder(scratch_ / "missing"));
  // This name does exist, in lower case, but as a file: being found is not enough, it has to be a
  // folder.
  EXPECT_FALSE(SetWorkingFolder(scratch_ / "FILE.TXT"));
  EXPECT_EQ(WorkingFolder(), was);
}
