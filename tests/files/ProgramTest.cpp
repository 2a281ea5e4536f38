/*
 * Checks the path the program reports for itself and the files named after it. The path is a
 * folder, the executable's name and an added ".EXE"; the folder comes from the settings when one
 * is set there. Callers swap the extension and open the result, which is then matched to the name
 * on disk whatever its case.
 */
#include <gtest/gtest.h>

#include "Scratch.h"
#include "platform/files/Files.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/SettingsGuard.h"

using namespace platform::files;

class ProgramTest : public ::testing::Test {
 protected:
  fixtures::TSettingsGuard settings_;
  TScratch s_;
};

TEST_F(ProgramTest, TheExecutableIsReportedWithExeAppended) {
  const std::string program = ProgramFile();
  // This is the name of the test executable, so renaming that target means changing the expected
  // names in these tests.
  EXPECT_EQ(ExtractFileName(program), "test_files.EXE");
  // Without the appended extension it is the running executable itself.
  EXPECT_TRUE(FileExists(ChangeFileExt(program, "")));
  // ProgramDir() has no final separator, while ExtractFilePath keeps it.
  EXPECT_EQ(ProgramDir() + "/", ExtractFilePath(program));
  EXPECT_TRUE(DirectoryExists(ProgramDir()));
}

TEST_F(ProgramTest, AnotherProgramFolderTakesTheExecutablesName) {
  struct Case { std::string dir; std::string file; std::string folder; };
  for (const Case& c : {Case{s_.Path(), s_ / "test_files.EXE", s_.Path()},
                        Case{s_.Path() + "/", s_ / "test_files.EXE", s_.Path()},
                        Case{"C:\\NF", "C:\\NF\\test_files.EXE", "C:\\NF"}}) {
    // The setting changes on each round and the next calls must follow it. A final separator given
    // in it is neither doubled in the file nor kept in the folder.
    platform::Settings().ProgramDir = c.dir;
    EXPECT_EQ(ProgramFile(), c.file) << c.dir;
    EXPECT_EQ(ProgramDir(), c.folder) << c.dir;
  }
}

TEST_F(ProgramTest, ProgramNamedFilesAreFoundInTheirCaseOnDisk) {
  platform::Settings().ProgramDir = s_.Path();
  s_.MakeFile("TEST_FILES.INI", "OUTBOUND C:\\BT\\OUT\r\n");
  s_.MakeFile("TEST_FILES.POS", "old");
  const std::string ini = ChangeFileExt(ProgramFile(), ".INI");
  EXPECT_EQ(ini, s_ / "test_files.INI");
  TTextReader reader;
  ASSERT_TRUE(reader.Open(ini));
  std::string line;
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, "OUTBOUND C:\\BT\\OUT");
  EXPECT_EQ(ResolvePath(ini), s_ / "TEST_FILES.INI");

  TFile pos;
  ASSERT_TRUE(pos.Open(ChangeFileExt(ProgramFile(), ".POS"), TFile::fmCreate));
  ASSERT_TRUE(pos.Write("new", 3));
  ASSERT_TRUE(pos.Close());
  // Still two names: creating "test_files.POS" took over the existing upper-case file instead of
  // adding a second one.
  EXPECT_EQ(s_.Names(), (std::vector<std::string>{"TEST_FILES.INI", "TEST_FILES.POS"}));
  EXPECT_EQ(s_.Read("TEST_FILES.POS"), "new");
}
