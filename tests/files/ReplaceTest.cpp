// Replacing a file in one step, exclusive creation, and paths with a NUL.
#include <gtest/gtest.h>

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
