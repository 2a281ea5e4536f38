/*
 * Checks reading and writing of text lines and of raw bytes. The reading tests put bytes on disk
 * through the scratch folder, open them by a drive C: path and compare the lines with a literal
 * list or a simple splitter. The writing tests go the other way and read the result back past the
 * layer. gtest builds a new fixture for every test, so each starts with an empty folder and a
 * fresh drive mapping.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Scratch.h"
#include "platform/files/Files.h"

using namespace platform::files;
using Lines = std::vector<std::string>;

namespace {

// Gathers the whole file into a list, with markers in place of lines for a file that did not open
// and for a read that failed. A read error therefore breaks the comparison instead of looking like
// a shorter file.
Lines ReadAll(const std::string& path, std::size_t maxLength = 255) {
  TTextReader reader;
  Lines lines;
  if (!reader.Open(path)) return {"<not opened>"};
  std::string line;
  while (reader.ReadLine(line, maxLength)) lines.push_back(line);
  if (reader.Failed()) lines.push_back("<failed>");
  return lines;
}

}  // namespace

class TextTest : public ::testing::Test {
 protected:
  TScratch s_;
};

TEST_F(TextTest, AnyOfCrLfLfAndCrEndsALine) {
  using namespace std::string_literals;
  struct Case { std::string bytes; Lines lines; };
  // An end closes the line before it, so "\r\r\n" is two empty lines: the first CR ends one, the
  // CR LF pair the other. In "a\n\rb" the LF and the CR are separate ends, as only CR LF makes a
  // pair. A file without a last end still yields its last line, and an empty file yields none. The
  // s suffix keeps NUL bytes that a plain literal would lose.
  const std::vector<Case> cases = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"", {}},
      {"last", {"last"}},
      {"\r\n", {""}},
      {"\n\n", {"", ""}},
      {"\r\r\n", {"", ""}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\0b\nc\0"s, {"a\0b"s, "c\0"s}},
      {"\x1A\xFF\x80\n"s, {"\x1A\xFF\x80"s}},
  };
  for (const Case& c : cases) {
    s_.MakeFile("t.txt", c.bytes);
    EXPECT_EQ(ReadAll("C:\\T.TXT"), c.lines) << testing::PrintToString(c.bytes);
  }
}

TEST_F(TextTest, ALongLineIsCutAndItsRestPassedOver) {
  const std::string longLine(10000, 'x');
  s_.MakeFile("t.txt", longLine + "\r\nnext\nthird");
  EXPECT_EQ(ReadAll("C:\\T.TXT"), (Lines{std::string(255, 'x'), "next", "third"}));
  EXPECT_EQ(ReadAll("C:\\T.TXT", 79), (Lines{std::string(79, 'x'), "next", "third"}));
  // With a limit of 0 every line is still counted, just with nothing in it.
  EXPECT_EQ(ReadAll("C:\\T.TXT", 0), (Lines{"", "", ""}));
  EXPECT_EQ(ReadAll("C:\\T.TXT", 20000), (Lines{longLine, "next", "third"}));
}

TEST_F(TextTest, OnlyOrdinaryFilesOpenForReading) {
  s_.MakeFile("plain.txt", "one\n");
  ASSERT_EQ(symlink("/dev/zero", (s_.Path() + "/zero.txt").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (s_.Path() + "/null.txt").c_str()), 0);
  // A plain open of a FIFO for reading waits for a writer, and /dev/zero never ends, so a reader
  // that took either would hang here.
  ASSERT_EQ(mkfifo((s_.Path() + "/fifo.txt").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((s_.Path() + "/dir.txt").c_str(), 0755), 0);
  EXPECT_EQ(ReadAll("C:\\PLAIN.TXT"), Lines{"one"});
  for (const char* name : {"C:\\ZERO.TXT", "C:\\NULL.TXT", "C:\\FIFO.TXT", "C:\\DIR.TXT"})
    EXPECT_EQ(ReadAll(name), Lines{"<not opened>"}) << name;
  // Writes to a device stay possible: tests fill a disk with /dev/full.
  TTextWriter writer;
  EXPECT_TRUE(writer.Open("C:\\NULL.TXT", true));
  EXPECT_TRUE(writer.WriteLine("gone") && writer.Close());
}

TEST_F(TextTest, LineEndsAcrossReadBlocksCountOnce) {
  // CR LF split between two 64 KiB blocks, lines longer than a block, and a
  // CR as the very last byte of a block followed by a line.
  for (std::size_t first : {65535u, 65536u, 65534u, 200000u}) {
    // With 65535 the CR is the last byte of the first block and the LF opens the second; with
    // 65536 both fall in the second; with 65534 the pair ends the first block and z starts the
    // next.
    s_.MakeFile("t.txt", std::string(first, 'y') + "\r\nz\rw");
    // The limit lies above the longest line, so a wrong length means lost or doubled bytes and not
    // a cut.
    const Lines lines = ReadAll("C:\\T.TXT", 300000);
    ASSERT_EQ(lines.size(), 3u) << first;
    EXPECT_EQ(lines[0].size(), first);
    EXPECT_EQ(lines[1], "z");
    EXPECT_EQ(lines[2], "w");
  }
}

TEST_F(TextTest, AHugeLineOfNulBytesIsPassedOver) {
  s_.MakeSparse("huge.pkt", 64ll << 20, "\r\nend\n");
  // The tail is 6 bytes: CR, LF, "end" and LF.
  EXPECT_EQ(FileSize("C:\\HUGE.PKT"), (64ll << 20) + 6);
  EXPECT_EQ(ReadAll("C:\\HUGE.PKT"), (Lines{std::string(255, '\0'), "end"}));
}

TEST_F(TextTest, BinaryGarbageSplitsLikeTheReferenceSplitter) {
  std::string bytes;
  uint32_t x = 12345;
  for (int i = 0; i < 1 << 20; ++i) {
    // A fixed seed gives the same bytes on every run. The top byte is taken because the low bits
    // of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    bytes += static_cast<char>(x >> 24);
  }
  // The reference: every CR LF, lone LF and lone CR ends a line.
  Lines expected;
  std::string current;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      expected.push_back(current.substr(0, 255));
      current.clear();
      // Steps over the LF of a pair, which would otherwise end a second, empty line.
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      current += bytes[i];
    }
  }
  // Bytes after the last end form a line; nothing after it forms none, as in the reader.
  if (!current.empty()) expected.push_back(current.substr(0, 255));
  s_.MakeFile("garbage.bin", bytes);
  EXPECT_EQ(ReadAll("C:\\GARBAGE.BIN"), expected);
}

TEST_F(TextTest, TheWriterEndsLinesWithCrLfAndAppends) {
  {
    TTextWriter w;
    ASSERT_TRUE(w.Open("C:\\SEND.LOG", false));
    EXPECT_TRUE(w.WriteLine("-- Logfile opened"));
    EXPECT_TRUE(w.WriteLine(""));
    EXPECT_TRUE(w.Write("raw\n"));
    EXPECT_TRUE(w.Flush());
    // Read while the writer is still open, so it is Flush that has to bring the bytes to the file.
    // Write adds no line end of its own: "raw" keeps its bare LF.
    EXPECT_EQ(s_.Read("SEND.LOG"), "-- Logfile opened\r\n\r\nraw\n");
    EXPECT_TRUE(w.WriteLine("-- Logfile closed"));
    EXPECT_TRUE(w.Close());
    EXPECT_FALSE(w.IsOpen());
    EXPECT_FALSE(w.WriteLine("after close"));
  }
  {
    TTextWriter w;
    ASSERT_TRUE(w.Open("c:/send.log", true));
    EXPECT_TRUE(w.WriteLine("again"));
  }  // the destructor closes and flushes
  EXPECT_EQ(s_.Read("SEND.LOG"), "-- Logfile opened\r\n\r\nraw\n-- Logfile closed\r\nagain\r\n");
  {
    TTextWriter w;
    ASSERT_TRUE(w.Open("C:\\SEND.LOG", false));  // creating truncates
    std::string big;
    // Adds up to 348,890 bytes, so the text cannot pass in one small buffer.
    for (int i = 0; i < 30000; ++i) {
      ASSERT_TRUE(w.WriteLine("line " + std::to_string(i)));
      big += "line " + std::to_string(i) + "\r\n";
    }
    ASSERT_TRUE(w.Close());
    EXPECT_EQ(s_.Read("SEND.LOG"), big);
  }
}

TEST_F(TextTest, AWriteToAFullDeviceFailsAtTheLatestOnFlushAndClose) {
  s_.Link("full.log", "/dev/full");
  {
    TTextWriter w;
    ASSERT_TRUE(w.Open("C:\\FULL.LOG", true));
    // The result is left unchecked because the error may show only when the bytes reach the
    // device. Once Flush has failed, the writer stays failed: the next line and Close report it
    // too.
    w.WriteLine("a line");
    EXPECT_FALSE(w.Flush());
    EXPECT_FALSE(w.WriteLine("more"));
    EXPECT_FALSE(w.Close());
  }
  {
    TTextWriter w;
    ASSERT_TRUE(w.Open("C:\\FULL.LOG", false));
    w.WriteLine("a line");
    EXPECT_FALSE(w.Close());
  }
  {
    TFile f;
    ASSERT_TRUE(f.Open("C:\\FULL.LOG", TFile::fmReadWrite));
    // The raw file reports the error at the write itself, and Close does not repeat it.
    EXPECT_FALSE(f.Write("x", 1));
    EXPECT_TRUE(f.Close());
  }
}

TEST_F(TextTest, BinaryFilesReadWriteSeekAndTruncate) {
  TFile f;
  ASSERT_TRUE(f.Open("C:\\MSG1.MSG", TFile::fmCreate));
  ASSERT_TRUE(f.Write("0123456789", 10));
  EXPECT_EQ(f.Position(), 10);
  EXPECT_EQ(f.Size(), 10);
  ASSERT_TRUE(f.Seek(4));
  // Overwrites the bytes at offsets 4 and 5 and inserts nothing, so the size stays 10.
  ASSERT_TRUE(f.Write("ab", 2));
  ASSERT_TRUE(f.Seek(0));
  char buffer[16] = {};
  EXPECT_EQ(f.Read(buffer, sizeof buffer), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123ab6789");
  EXPECT_EQ(f.Read(buffer, sizeof buffer), 0);
  ASSERT_TRUE(f.Truncate(3));
  EXPECT_EQ(f.Size(), 3);
  EXPECT_FALSE(f.Seek(-1));
  ASSERT_TRUE(f.Close());
  EXPECT_FALSE(f.Close());  // not open any more
  EXPECT_EQ(f.Read(buffer, 1), -1);
  EXPECT_FALSE(f.Write("x", 1));
  EXPECT_EQ(s_.Read("MSG1.MSG"), "012");

  EXPECT_FALSE(f.Open("C:\\MISSING.MSG", TFile::fmRead));
  // Read-write needs an existing file; the check below shows that the failed open left none
  // behind.
  EXPECT_FALSE(f.Open("C:\\MISSING.MSG", TFile::fmReadWrite));
  EXPECT_FALSE(s_.Exists("MISSING.MSG"));
  std::string content;
  ASSERT_TRUE(ReadWholeFile("C:\\msg1.msg", content));
  EXPECT_EQ(content, "012");
  // The third argument caps the bytes read, and a cut file still counts as success. The old
  // content is replaced, not added to.
  ASSERT_TRUE(ReadWholeFile("C:\\msg1.msg", content, 2));
  EXPECT_EQ(content, "01");
  EXPECT_FALSE(ReadWholeFile("C:\\MISSING.MSG", content));
}
