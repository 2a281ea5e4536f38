/*
 * Checks how the filter file is read into the global Configuration: which lines fill which list,
 * where the lists stop, and what remains when the file cannot be read. The fixture gives each test
 * a temporary folder and a reset Configuration, and its Read method writes the file and calls
 * ReadFilters. The tests then look at FilterAll and the four lists. The last test goes through
 * ReadConfiguration instead, to show which side's reading touches the filters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/config/Filters.h"
#include "platform/files/Files.h"
#include "tests/core/TempFolder.h"

namespace {

class FilterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    Configuration = TConfiguration();
    ConfigFileName = "NETFERRY.INI";
    // FilterFileName gives a full path, while the temporary folder wants a bare name to write to.
    name = platform::files::ExtractFileName(FilterFileName());
  }
  void TearDown() override {
    // A test that stops early at a failed ASSERT may leave a fault set, which would then hit the
    // next test.
    platform::files::ClearFaults();
    Configuration = TConfiguration();
    ConfigFileName = "NETFERRY.INI";
  }

  // Each call replaces the whole file, so a test can run many contents one after another without
  // mixing them.
  void Read(const std::string& content) {
    folder.Write(name, content);
    ReadFilters();
  }

  // Copies just the first Count entries, because slots beyond Count exist in the storage but do
  // not belong to the list.
  static std::vector<std::string> Entries(const TFilterList& list) {
    return std::vector<std::string>(list.Entries.begin(), list.Entries.begin() + list.Count);
  }

  TTempFolder folder;
  std::string name;
};

}  // namespace

TEST_F(FilterFile, IsNamedAfterTheProgramFile) {
  const std::string flt = FilterFileName();
  // The program file lies in the temporary folder during a test, which is why the filter file,
  // placed beside it, is found there too.
  EXPECT_EQ(platform::files::ExtractFilePath(flt), folder.Path() + "/");
  EXPECT_EQ(flt, platform::files::ChangeFileExt(platform::files::ProgramFile(), ".FLT"));
  EXPECT_EQ(platform::files::ExtractFileExt(flt), ".FLT");
}

TEST_F(FilterFile, LinesFillTheLists) {
  struct Case {
    std::string line;
    bool all;
    std::vector<std::string> xmailer, from, to, subject;
  };
  // The rows pin down the line format. Keys match in either case, but only a blank ends them, so
  // "FROM=x" and a tab after XMAILER select nothing. Blanks before the value are dropped and those
  // after it kept. A key without a value adds one empty entry. Values are cut to 79 characters,
  // and upper-casing changes only ASCII letters. A NUL is an ordinary character, hence the
  // explicit length of 6.
  const Case cases[] = {
      {"FROM joe@example.org", false, {}, {"JOE@EXAMPLE.ORG"}, {}, {}},
      {"from Joe@Example.org", false, {}, {"JOE@EXAMPLE.ORG"}, {}, {}},
      {"@all", true, {}, {}, {}, {}},
      {"@ALL and the rest", true, {}, {}, {}, {}},
      {"FROM=x", false, {}, {}, {}, {}},
      {"SUBJECT a = b", false, {}, {}, {}, {"A = B"}},
      {"TO", false, {}, {}, {""}, {}},
      {"SUBJECT   FidoNet files   ", false, {}, {}, {}, {"FIDONET FILES   "}},
      {"  XMAILER Netferry", false, {"NETFERRY"}, {}, {}, {}},
      {"XMAILER\tNetferry", false, {}, {}, {}, {}},
      {"; FROM commented", false, {}, {}, {}, {}},
      {"", false, {}, {}, {}, {}},
      {"BCC x", false, {}, {}, {}, {}},
      {"SUBJECT " + std::string(100, 's'), false, {}, {}, {}, {std::string(79, 'S')}},
      {"FROM \xe9t\xe9", false, {}, {"\xe9T\xe9"}, {}, {}},
      {std::string("TO a\0b", 6), false, {}, {}, {std::string("A\0B", 3)}, {}},
  };
  for (const Case& c : cases) {
    // No reset between cases: ReadFilters itself has to drop what the previous line left in the
    // lists and in FilterAll.
    Read(c.line + "\r\n");
    EXPECT_EQ(Configuration.FilterAll, c.all) << c.line;
    EXPECT_EQ(Entries(Configuration.XMailerFilters), c.xmailer) << c.line;
    EXPECT_EQ(Entries(Configuration.FromFilters), c.from) << c.line;
    EXPECT_EQ(Entries(Configuration.ToFilters), c.to) << c.line;
    EXPECT_EQ(Entries(Configuration.SubjectFilters), c.subject) << c.line;
  }
}

TEST_F(FilterFile, EachListStopsAtItsLimit) {
  std::string content;
  for (int i = 1; i <= 60; ++i) {
    const std::string n = std::to_string(i);
    // Mixes LF, a lone CR and CR LF on purpose, as each of them has to end a line. With 60 lines
    // for each key, both limits, 25 and 50, are passed.
    content += "XMAILER x" + n + "\nFROM f" + n + "\rTO t" + n + "\r\nSUBJECT s" + n + "\n";
  }
  Read(content);
  struct Case {
    const TFilterList& list;
    int count;
    const char* last;
  };
  const Case cases[] = {
      {Configuration.XMailerFilters, 25, "X25"},
      {Configuration.FromFilters, 50, "F50"},
      {Configuration.ToFilters, 25, "T25"},
      {Configuration.SubjectFilters, 50, "S50"},
  };
  for (const Case& c : cases) {
    // Has to stop the test on a wrong count, because the next line uses the count as an index. The
    // last entry being X25 or F50 shows that the first lines are kept and the later ones dropped.
    ASSERT_EQ(c.list.Count, c.count) << c.last;
    EXPECT_EQ(c.list.Entries[c.count - 1], c.last);
  }
}

TEST_F(FilterFile, UnreadableFileSelectsNothing) {
  namespace files = platform::files;
  struct Case {
    const char* what;
    // Puts the obstacle in place of the filter file. An ASSERT that fails inside one of these
    // functions ends only that function, not the test.
    std::function<void(const TTempFolder&, const std::string&)> make;
  };
  const Case cases[] = {
      {"missing", [](const TTempFolder&, const std::string&) {}},
      {"a folder", [](const TTempFolder& f, const std::string& n) { ASSERT_EQ(mkdir((f / n).c_str(), 0755), 0); }},
      // A device would never end its first line.
      {"/dev/zero", [](const TTempFolder& f, const std::string& n) { ASSERT_EQ(symlink("/dev/zero", (f / n).c_str()), 0); }},
      {"a FIFO", [](const TTempFolder& f, const std::string& n) { ASSERT_EQ(mkfifo((f / n).c_str(), 0644), 0); }},
      {"open fails",
       [](const TTempFolder& f, const std::string& n) {
         // The content would set FilterAll and add a FROM entry, so the checks below would notice
         // if it were used in spite of the fault.
         f.Write(n, "@ALL\nFROM x\n");
         files::SetFault(f / n, files::TFault::OpenFails);
       }},
      {"read fails",
       [](const TTempFolder& f, const std::string& n) {
         f.Write(n, "@ALL\nFROM x\n");
         files::SetFault(f / n, files::TFault::ReadFails);
       }},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that one case's folder, link or FIFO does not stand in the
    // way of the next.
    TTempFolder own;
    c.make(own, name);
    // Left over from an earlier reading.
    Configuration.FilterAll = true;
    Configuration.FromFilters.Entries[0] = "OLD";
    Configuration.FromFilters.Count = 1;
    ReadFilters();
    EXPECT_FALSE(Configuration.FilterAll) << c.what;
    EXPECT_EQ(Configuration.FromFilters.Count, 0) << c.what;
    files::ClearFaults();
  }
}

TEST_F(FilterFile, ReceiveReadingReadsItEvenUnderAnotherConfigName) {
  // These three settings are enough for a receive reading to succeed; the second half leaves them
  // out to make it fail.
  folder.Write("OTHER.INI", "POPSERVER p\nPOPUSERNAME u\nPOPPASSWORD s\n");
  folder.Write(name, "SUBJECT files for 2:230/150\n");
  ConfigFileName = "OTHER.INI";
  EXPECT_TRUE(ReadConfiguration(TSide::Receive));
  ASSERT_EQ(Configuration.SubjectFilters.Count, 1);
  EXPECT_EQ(Configuration.SubjectFilters.Entries[0], "FILES FOR 2:230/150");

  // A send-side reading leaves the filters alone; a receive reading reads
  // them even when a required setting is missing.
  folder.Write(name, "@ALL\n");
  folder.Write("OTHER.INI", "HOST h\nNETMAIL n\n");
  EXPECT_TRUE(ReadConfiguration(TSide::Send));
  EXPECT_FALSE(Configuration.FilterAll);
  EXPECT_EQ(Configuration.SubjectFilters.Count, 1);
  EXPECT_FALSE(ReadConfiguration(TSide::Receive));  // no POPSERVER, but the filters are read
  EXPECT_TRUE(Configuration.FilterAll);
  // The file now holds only @ALL, so the SUBJECT entry from the first reading must be gone
  // although the reading as a whole failed.
  EXPECT_EQ(Configuration.SubjectFilters.Count, 0);
}
