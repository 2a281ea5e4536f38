/*
 * Checks that a fault set on a path makes the matching step on that file fail, whichever class or
 * function reaches it, and that callers are told. Each test starts from two small files, sets a
 * fault through a free function and then works on the file under other spellings of its path.
 * Faults belong to no object in the test, so they stay in force from one open to the next until
 * cleared or set to None.
 */
#include <gtest/gtest.h>

#include "Scratch.h"
#include "platform/files/Files.h"

using namespace platform::files;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.MakeDir("nf");
    s_.MakeFile("nf/flow.flo", "line 1\r\nline 2\r\n");
    s_.MakeFile("nf/other.flo", "other\r\n");
  }
  void TearDown() override { ClearFaults(); }
  TScratch s_;
};

TEST_F(FaultTest, AFailedOpenFailsEveryWayOfOpening) {
  SetFault("C:\\NF\\FLOW.FLO", TFault::OpenFails);
  for (TFile::TMode mode : {TFile::fmRead, TFile::fmReadWrite, TFile::fmCreate, TFile::fmAppend}) {
    TFile f;
    EXPECT_FALSE(f.Open("c:/nf/flow.flo", mode)) << mode;
  }
  TTextReader r;
  // The disk path and the mixed-case spelling below must hit the same fault, so it is matched by
  // the file meant, not by the text given to SetFault.
  EXPECT_FALSE(r.Open(s_ / "nf/flow.flo"));
  TTextWriter w;
  EXPECT_FALSE(w.Open("C:\\NF\\Flow.Flo", true));
  std::string content;
  EXPECT_FALSE(ReadWholeFile("C:\\NF\\FLOW.FLO", content));
  EXPECT_EQ(s_.Read("nf/flow.flo"), "line 1\r\nline 2\r\n");  // a failed create truncates nothing
  // Other paths are not touched, and clearing ends the fault.
  EXPECT_TRUE(r.Open("C:\\NF\\OTHER.FLO"));
  ClearFaults();
  EXPECT_TRUE(r.Open("C:\\NF\\FLOW.FLO"));
}

TEST_F(FaultTest, AFailedReadFailsReadsAfterASuccessfulOpen) {
  SetFault("C:\\NF\\FLOW.FLO", TFault::ReadFails);
  TFile f;
  ASSERT_TRUE(f.Open("C:\\NF\\FLOW.FLO", TFile::fmRead));
  char buffer[8];
  EXPECT_EQ(f.Read(buffer, sizeof buffer), -1);
  TTextReader r;
  ASSERT_TRUE(r.Open("C:\\NF\\FLOW.FLO"));
  std::string line;
  EXPECT_FALSE(r.ReadLine(line));
  // ReadLine's false alone does not say why it stopped; Failed() must name the read as the cause.
  EXPECT_TRUE(r.Failed());
  std::string content;
  EXPECT_FALSE(ReadWholeFile("C:\\NF\\FLOW.FLO", content));
  // A fault set while the file is open strikes at the next read.
  SetFault("C:\\NF\\FLOW.FLO", TFault::None);
  TTextReader open;
  ASSERT_TRUE(open.Open("C:\\NF\\FLOW.FLO"));
  ASSERT_TRUE(f.Open("C:\\NF\\FLOW.FLO", TFile::fmRead));
  SetFault("C:\\NF\\FLOW.FLO", TFault::ReadFails);
  EXPECT_FALSE(open.ReadLine(line));
  EXPECT_TRUE(open.Failed());
  EXPECT_EQ(f.Read(buffer, sizeof buffer), -1);
}

TEST_F(FaultTest, FailedWritesAndClosesAreReported) {
  SetFault("C:\\NF\\WORK.$$$", TFault::WriteFails);  // set before the file exists
  SetFault("C:\\NF\\FLOW.FLO", TFault::CloseFails);
  {
    TFile f;
    ASSERT_TRUE(f.Open("C:\\NF\\work.$$$", TFile::fmCreate));
    EXPECT_FALSE(f.Write("x", 1));
    EXPECT_TRUE(f.Close());
  }
  {
    TTextWriter w;
    ASSERT_TRUE(w.Open("C:\\NF\\WORK.$$$", false));
    // The result is left unchecked because this case only requires that the lost line is known by
    // the time Close() returns.
    w.WriteLine("line 2");
    EXPECT_FALSE(w.Close());
  }
  {
    TFile f;
    ASSERT_TRUE(f.Open("C:\\NF\\FLOW.FLO", TFile::fmReadWrite));
    EXPECT_TRUE(f.Write("L", 1));
    EXPECT_FALSE(f.Close());
    // A failed close still ends the use of the file: the object must not go on counting as open.
    EXPECT_FALSE(f.IsOpen());
  }
  {
    TTextWriter w;
    ASSERT_TRUE(w.Open("C:\\NF\\FLOW.FLO", true));
    EXPECT_TRUE(w.WriteLine("line 3"));
    EXPECT_FALSE(w.Close());
  }
  EXPECT_EQ(s_.Read("nf/work.$$$"), "");
}
