// The block writer under the saved copies and the attachments: the file
// gets every byte in order, and until the last flush it has only ever been
// written in whole blocks, whatever sizes the lines had.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "netferry/retrieval/BlockWriter.h"
#include "platform/files/Files.h"
#include "tests/fixtures/TempDir.h"

namespace {

constexpr std::size_t Block = TBlockWriter::BlockSize;

long long SizeOnDisk(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A text of count bytes that shows any byte out of place.
std::string Pattern(std::size_t count, unsigned seed) {
  std::string s(count, '\0');
  for (std::size_t i = 0; i < count; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

struct TPiece {
  std::size_t size;
  bool append;  // through Append, else through Reserve and Commit
};

TEST(BlockWriterTest, EveryByteArrivesAndOnlyWholeBlocksAreWrittenBeforeTheFlush) {
  struct TCase {
    const char* name;
    std::vector<TPiece> pieces;
  };
  std::vector<TPiece> lines;  // a decoded attachment: 57-byte lines past two blocks
  for (std::size_t i = 0; i < 2 * Block / 57 + 40; ++i) lines.push_back({57, false});
  std::vector<TPiece> mixed;  // saved-copy lines of every length, both ways in
  for (std::size_t i = 0; i < 9000; ++i) mixed.push_back({(i * 37) % 258, i % 3 == 0});
  const std::vector<TCase> cases = {
      {"lines", lines},
      {"mixed", mixed},
      {"exactly a block", {{Block, false}}},
      {"a reservation larger than the spare", {{100, false}, {Block + 5000, false}, {10, false}}},
      {"an append of several blocks", {{3, true}, {3 * Block + 17, true}, {1, false}}},
      {"nothing", {}},
  };
  fixtures::TTempDir dir;
  unsigned seed = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("file" + std::to_string(++seed));
    platform::files::TFile file;
    ASSERT_TRUE(file.Open(path, platform::files::TFile::fmCreateNew));
    TBlockWriter writer(file);
    writer.Start();
    std::string expected;
    for (const TPiece& p : c.pieces) {
      const std::string bytes = Pattern(p.size, seed + static_cast<unsigned>(expected.size()));
      if (p.append) {
        writer.Append(bytes);
      } else {
        std::memcpy(writer.Reserve(p.size), bytes.data(), p.size);
        writer.Commit(p.size);
      }
      expected += bytes;
      const long long written = SizeOnDisk(path);
      ASSERT_EQ(written % static_cast<long long>(Block), 0) << "after " << expected.size() << " bytes";
      ASSERT_LE(expected.size() - static_cast<std::size_t>(written), 2 * Block + 5000);
    }
    writer.Flush();
    EXPECT_FALSE(writer.Failed());
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(fixtures::ReadBytes(path), expected);
  }
}

TEST(BlockWriterTest, AFailedWriteStaysFailedAndWritesNothingMore) {
  fixtures::TTempDir dir;
  platform::files::TFile file;
  ASSERT_TRUE(file.Open(dir / "file", platform::files::TFile::fmCreateNew));
  ASSERT_TRUE(file.Close());
  TBlockWriter writer(file);  // its file closed: every write fails
  writer.Start();
  writer.Append(std::string(Block + 10, 'x'));
  EXPECT_TRUE(writer.Failed());
  writer.Flush();
  EXPECT_TRUE(writer.Failed());
  EXPECT_EQ(SizeOnDisk(dir / "file"), 0);
  writer.Start();
  EXPECT_FALSE(writer.Failed());
}

}  // namespace
