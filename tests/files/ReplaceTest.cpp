// Replacing a file in one step, exclusive creation, and paths with a NUL.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "Scratch.h"
#include "platform/files/Files.h"

using namespace platform::files;

namespace {

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.MakeDir("out");
    s_.MakeFile("out/00e60096.flo", "^C:\\FILES\\A.ZIP\r\nB.ZIP\r\n");
  }
  void TearDown() override { ClearFaults(); }
  TScratch s_;
};

TEST_F(ReplaceTest, ANewContentTakesThePlaceOfTheOldUnderItsNameOnDisk) {
  TFileReplacement r;
  ASSERT_TRUE(r.Begin("C:\\OUT\\00E60096.FLO"));
  // Until the commit the old file stands and the work file is hidden.
  ASSERT_TRUE(r.WriteLine("B.ZIP"));
  EXPECT_EQ(s_.Read("out/00e60096.flo"), "^C:\\FILES\\A.ZIP\r\nB.ZIP\r\n");
  EXPECT_TRUE(ListFiles("C:\\OUT\\*.*").size() == 1);
  ASSERT_TRUE(r.Commit());
  EXPECT_EQ(s_.Names("out"), std::vector<std::string>{"00e60096.flo"});
  EXPECT_EQ(s_.Read("out/00e60096.flo"), "B.ZIP\r\n");
  // A missing target is created under the name given.
  ASSERT_TRUE(ReplaceFile("C:\\OUT\\HIGHEST.DAT", std::string("\x2b\0\0\0", 4)));
  EXPECT_EQ(s_.Read("out/HIGHEST.DAT"), std::string("\x2b\0\0\0", 4));
}

TEST_F(ReplaceTest, AFailedWriteOrRenameLeavesTheOldFileWholeAndNoWorkFile) {
  for (TFault fault : {TFault::WriteFails, TFault::RenameFails, TFault::OpenFails}) {
    SetFault("C:\\OUT\\00E60096.FLO", fault);
    TFileReplacement r;
    if (r.Begin("C:\\OUT\\00E60096.FLO")) {
      r.WriteLine("B.ZIP");
      EXPECT_FALSE(r.Commit()) << static_cast<int>(fault);
    } else {
      EXPECT_EQ(fault, TFault::OpenFails);
    }
    EXPECT_EQ(s_.Read("out/00e60096.flo"), "^C:\\FILES\\A.ZIP\r\nB.ZIP\r\n");
    EXPECT_EQ(s_.Names("out"), std::vector<std::string>{"00e60096.flo"});
    ClearFaults();
  }
  // An abandoned replacement changes nothing either.
  {
    TFileReplacement r;
    ASSERT_TRUE(r.Begin("C:\\OUT\\00E60096.FLO"));
    r.WriteLine("nothing");
  }
  EXPECT_EQ(s_.Names("out"), std::vector<std::string>{"00e60096.flo"});
}

// Whatever holds the work file's name before a rewrite (a link planted to a
// file outside the node, a dangling link, a hard link, a folder, a stale
// work file of a crashed run), nothing is written through it: the target
// becomes a regular file with the new content, a link or folder found there
// stays as it was, and only a regular file of that name is cleared away.
TEST_F(ReplaceTest, NothingAtTheWorkFilesNameIsWrittenThrough) {
  const std::string work = "out/.00e60096.flo.NEW";
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool stays;
  };
  for (const Case& c : {
           Case{"link outside", [&] { s_.Link(work, s_ / "outside.txt"); }, true},
           Case{"dangling link", [&] { s_.Link(work, s_ / "nowhere.txt"); }, true},
           Case{"hard link", [&] { ASSERT_EQ(::link((s_ / "outside.txt").c_str(), (s_ / work).c_str()), 0); }, false},
           Case{"folder", [&] { s_.MakeDir(work); }, true},
           Case{"stale work file", [&] { s_.MakeFile(work, "half a flow file"); }, false},
       }) {
    SCOPED_TRACE(c.what);
    s_.MakeFile("outside.txt", "keep");
    s_.MakeFile("out/00e60096.flo", "^C:\\FILES\\A.ZIP\r\nB.ZIP\r\n");
    c.plant();

    ASSERT_TRUE(ReplaceFile("C:\\OUT\\00E60096.FLO", "B.ZIP\r\n"));

    struct stat st;
    ASSERT_EQ(::lstat((s_ / "out/00e60096.flo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(s_.Read("out/00e60096.flo"), "B.ZIP\r\n");
    EXPECT_EQ(s_.Read("outside.txt"), "keep");
    EXPECT_FALSE(s_.Exists("nowhere.txt"));
    const std::vector<std::string> left =
        c.stays ? std::vector<std::string>{".00e60096.flo.NEW", "00e60096.flo"} : std::vector<std::string>{"00e60096.flo"};
    EXPECT_EQ(s_.Names("out"), left);
    if (c.stays) s_.Remove(work);
  }
}

TEST(FilesTest, ExclusiveCreationFailsWhenTheFileExists) {
  TScratch s;
  s.MakeDir("out");
  TFile first;
  ASSERT_TRUE(first.Open("C:\\OUT\\00E60096.BSY", TFile::fmCreateNew));
  TFile second;
  EXPECT_FALSE(second.Open("c:/out/00e60096.bsy", TFile::fmCreateNew));
  EXPECT_TRUE(s.Exists("out/00E60096.BSY"));
}

TEST(FilesTest, APathWithANulNamesNoFile) {
  TScratch s;
  s.MakeDir("out");
  s.MakeFile("out/keep.zip", "x");
  const std::string withNul("C:\\OUT\\KEEP.ZIP\0junk", 20);
  EXPECT_FALSE(FileExists(withNul));
  EXPECT_EQ(FileSize(withNul), -1);
  EXPECT_FALSE(DeleteFile(withNul));
  EXPECT_FALSE(DeleteFile(std::string("C:\\OUT\0\\KEEP.ZIP", 16)));
  TFile f;
  EXPECT_FALSE(f.Open(withNul, TFile::fmRead));
  EXPECT_TRUE(s.Exists("out/keep.zip"));
}

}  // namespace

// A work file gets its final name only where nothing holds that name, in
// any letter case and of any kind; what holds it stays as it was, and the
// work file stays whole under its own name.
TEST_F(ReplaceTest, ANameIsGivenOnlyWhereNothingHoldsIt) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    TRenameResult expected;
  };
  for (const Case& c : {
           Case{"nothing", [] {}, TRenameResult::Done},
           Case{"a file in other case", [&] { s_.MakeFile("out/node.pkt", "the tosser's"); }, TRenameResult::Taken},
           Case{"a dangling link", [&] { s_.Link("out/NODE.PKT", s_ / "nowhere"); }, TRenameResult::Taken},
           Case{"a folder", [&] { s_.MakeDir("out/NODE.PKT"); }, TRenameResult::Taken},
       }) {
    s_.MakeFile("out/.work", "decoded");
    c.plant();
    EXPECT_EQ(RenameNoReplace("C:\\OUT\\.work", "C:\\OUT\\NODE.PKT"), c.expected) << c.what;
    if (c.expected == TRenameResult::Done) {
      EXPECT_EQ(s_.Read("out/NODE.PKT"), "decoded");
      EXPECT_FALSE(s_.Exists("out/.work"));
      s_.Remove("out/NODE.PKT");
    } else {
      EXPECT_EQ(s_.Read("out/.work"), "decoded") << c.what;
      if (s_.Exists("out/node.pkt")) EXPECT_EQ(s_.Read("out/node.pkt"), "the tosser's");
      for (const char* name : {"out/node.pkt", "out/NODE.PKT"})
        if (s_.Exists(name)) s_.Remove(name);
      s_.Remove("out/.work");
    }
  }
  s_.MakeFile("out/.work", "decoded");
  SetFault("C:\\OUT\\NODE.PKT", TFault::RenameFails);
  EXPECT_EQ(RenameNoReplace("C:\\OUT\\.work", "C:\\OUT\\NODE.PKT"), TRenameResult::Failed);
  EXPECT_EQ(RenameNoReplace("C:\\OUT\\.missing", "C:\\OUT\\OTHER.PKT"), TRenameResult::Failed);
  EXPECT_TRUE(s_.Exists("out/.work"));
}

TEST_F(ReplaceTest, HiddenWorkFilesAreListedByTheirPrefix) {
  s_.MakeFile("out/.GET-1.TMP", "a");
  s_.MakeFile("out/.GET-2.TMP", "b");
  s_.MakeFile("out/GET-3.TMP", "visible");
  s_.MakeDir("out/.GET-FOLDER");
  s_.Link("out/.GET-LINK", s_ / "out/00e60096.flo");
  EXPECT_EQ(ListFilesStartingWith("C:\\OUT\\", ".GET-"), (std::vector<std::string>{".GET-1.TMP", ".GET-2.TMP"}));
  EXPECT_TRUE(ListFilesStartingWith("C:\\NONE\\", ".GET-").empty());
}

// A file that holds secrets is its owner's alone from its creation on,
// whatever the process's umask: no moment shows its bytes to others.
TEST_F(ReplaceTest, APrivateReplacementIsTheOwnersAloneFromItsCreation) {
  const mode_t old = umask(022);
  TFileReplacement r;
  ASSERT_TRUE(r.Begin("C:\\OUT\\OAUTH.TOK", true));
  struct stat st {};
  std::string work;
  for (const std::string& name : s_.Names("out"))
    if (name.starts_with(".")) work = name;
  ASSERT_FALSE(work.empty());
  ASSERT_EQ(stat((s_ / "out/" + work).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(r.Write("{\"refresh_token\": \"r\"}\n") && r.Commit());
  ASSERT_EQ(stat((s_ / "out/OAUTH.TOK").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A plain one still takes the umask's mode.
  ASSERT_TRUE(ReplaceFile("C:\\OUT\\PLAIN.DAT", "x"));
  ASSERT_EQ(stat((s_ / "out/PLAIN.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  umask(old);
}
