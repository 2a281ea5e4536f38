// The cache of folder listings must never answer from an old listing: the
// mailer changes the same folders while the gateway runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "Scratch.h"
#include "platform/files/FolderCache.h"
#include "platform/files/Files.h"
#include "platform/files/Internal.h"

using namespace platform::files;
using detail::TFolderCache;

namespace {

// Looks a name up the way a resolution does.
std::string Find(TFolderCache& cache, const std::string& folder, const std::string& name) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return "<no folder>";
  cache.Sync();
  std::string found;
  switch (cache.Find(folder, st, name, found)) {
    case TFolderCache::fnFound: return found;
    case TFolderCache::fnMissing: return "<missing>";
    case TFolderCache::fnUnlistable: return "<unlistable>";
  }
  return "?";
}

int64_t AnHourAhead() { return TFolderCache::CoarseRealTime() + int64_t{3600} * 1000000000; }
int64_t StoppedAtZero() { return 0; }

}  // namespace

class CacheTest : public ::testing::TestWithParam<bool> {
 protected:
  TScratch s_;
};

INSTANTIATE_TEST_SUITE_P(WatchedAndStampsOnly, CacheTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "StampsOnly"; });

// Outside changes in quick succession fall into the same tick of the
// file-system clock; every one of them must be seen.
TEST_P(CacheTest, SeesEveryOutsideChangeAtOnce) {
  TFolderCache cache(GetParam());
  if (GetParam()) {
    ASSERT_TRUE(cache.Watching());
  }
  s_.MakeDir("out");
  const std::string out = s_ / "out";
  ASSERT_EQ(Find(cache, out, "X"), "<missing>");
  for (int i = 0; i < 200; ++i) {
    const std::string name = "bar" + std::to_string(i);
    s_.MakeFile("out/" + name);
    ASSERT_EQ(Find(cache, out, "BAR" + std::to_string(i)), name);
    s_.Remove("out/" + name);
    ASSERT_EQ(Find(cache, out, "BAR" + std::to_string(i)), "<missing>");
  }
  // An exact name that appears later wins over the match found before.
  s_.MakeFile("out/flow.flo");
  ASSERT_EQ(Find(cache, out, "FLOW.FLO"), "flow.flo");
  s_.MakeFile("out/FLOW.FLO");
  EXPECT_EQ(Find(cache, out, "FLOW.FLO"), "FLOW.FLO");
  // Renamed behind the layer's back.
  ASSERT_EQ(::rename((s_ / "out/flow.flo").c_str(), (s_ / "out/Other.FLO").c_str()), 0);
  EXPECT_EQ(Find(cache, out, "flow.flo"), "FLOW.FLO");
  EXPECT_EQ(Find(cache, out, "OTHER.flo"), "Other.FLO");
}

TEST_P(CacheTest, AReplacedFolderIsListedAfresh) {
  TFolderCache cache(GetParam());
  s_.MakeDir("out");
  s_.MakeFile("out/a.pkt");
  ASSERT_EQ(Find(cache, s_ / "out", "A.PKT"), "a.pkt");
  s_.Remove("out/a.pkt");
  s_.Remove("out");
  s_.MakeDir("out");
  s_.MakeFile("out/A.pkt");
  EXPECT_EQ(Find(cache, s_ / "out", "a.PKT"), "A.pkt");
}

TEST(CacheListings, AWatchedFolderIsListedOnceWhileItChanges) {
  TScratch s;
  TFolderCache cache(true);
  ASSERT_TRUE(cache.Watching());
  s.MakeDir("in");
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "msg" + std::to_string(i) + ".txt";
    s.MakeFile("in/" + name);
    ASSERT_EQ(Find(cache, s / "in", "MSG" + std::to_string(i) + ".TXT"), name);
  }
  EXPECT_EQ(cache.Listings(), 1u);
}

// More notifications than one read takes: the last of them counts too.
TEST(CacheListings, AFloodOfChangesIsReadToTheEnd) {
  TScratch s;
  TFolderCache cache(true);
  ASSERT_TRUE(cache.Watching());
  s.MakeDir("in");
  ASSERT_EQ(Find(cache, s / "in", "X"), "<missing>");
  const std::string stem(40, 'm');
  for (int i = 0; i < 2000; ++i) s.MakeFile("in/" + stem + std::to_string(i));
  s.MakeFile("in/last.pkt");
  EXPECT_EQ(Find(cache, s / "in", "LAST.PKT"), "last.pkt");
  EXPECT_EQ(cache.Listings(), 1u);
}

// Past an overflow of the notification queue the end of a deleted folder's
// watch is never read; a new folder that the file system gives the same
// inode must still be watched, not trusted through the dead watch.
TEST(CacheListings, AFolderOnTheInodeOfOneDeletedPastAnOverflowSeesItsChanges) {
  TScratch s;
  TFolderCache cache(true);
  ASSERT_TRUE(cache.Watching());
  s.MakeDir("flood");
  ASSERT_EQ(Find(cache, s / "flood", "X"), "<missing>");
  bool reused = false;
  for (int round = 0; round < 10 && !reused; ++round) {
    s.MakeDir("out");
    struct stat before;
    ASSERT_EQ(::stat((s / "out").c_str(), &before), 0);
    ASSERT_EQ(Find(cache, s / "out", "X"), "<missing>");
    // More changes than the queue holds, then the folder goes and another
    // takes its place.
    for (int i = 0; i < 9000; ++i) {
      s.MakeFile("flood/f" + std::to_string(i));
      s.Remove("flood/f" + std::to_string(i));
    }
    s.Remove("out");
    s.MakeDir("out");
    struct stat after;
    ASSERT_EQ(::stat((s / "out").c_str(), &after), 0);
    if (after.st_ino == before.st_ino) {
      reused = true;
      ASSERT_EQ(Find(cache, s / "out", "X"), "<missing>");
      s.MakeFile("out/b.pkt");
      EXPECT_EQ(Find(cache, s / "out", "B.PKT"), "b.pkt");
      s.Remove("out/b.pkt");
    }
    s.Remove("out");
  }
  if (!reused) GTEST_SKIP() << "this file system gave the new folder another inode each time";
}

TEST(CacheListings, StampsAloneTrustAListingOnlyOnceTheFolderClockHasMovedOn) {
  TScratch s;
  s.MakeDir("in");
  s.MakeFile("in/a.txt");
  {
    // The folder's last change is long past when it is listed: one listing.
    TFolderCache cache(false, 16, AnHourAhead);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Find(cache, s / "in", "A.TXT"), "a.txt");
    EXPECT_EQ(cache.Listings(), 1u);
  }
  {
    // Listed within the tick of the last change: a later change in that
    // same tick would not show in the stamps, so the listing is not reused.
    TFolderCache cache(false, 16, StoppedAtZero);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Find(cache, s / "in", "A.TXT"), "a.txt");
    EXPECT_EQ(cache.Listings(), 3u);
  }
}

TEST(CacheListings, TheLeastRecentlyUsedFolderMakesRoom) {
  TScratch s;
  TFolderCache cache(true, 2);
  for (const char* d : {"a", "b", "c"}) {
    s.MakeDir(d);
    s.MakeFile(std::string(d) + "/f");
  }
  for (const char* d : {"a", "b", "a", "c", "a"}) ASSERT_EQ(Find(cache, s / d, "F"), "f");
  EXPECT_EQ(cache.Listings(), 3u);  // a stayed, b made room for c
  ASSERT_EQ(Find(cache, s / "b", "F"), "f");
  EXPECT_EQ(cache.Listings(), 4u);
}

// Through the public functions and the layer's own cache.
TEST(LayerCache, AScanOfManyFilesListsTheirFolderOnceAndSeesOutsideChanges) {
  TScratch s;
  s.MakeDir("out");
  for (int i = 0; i < 2000; ++i) s.MakeFile("out/f" + std::to_string(i) + ".pkt");
  const std::size_t before = detail::Folders().Listings();
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(FileExists("C:\\OUT\\F" + std::to_string(i) + ".PKT"));
  // The drive's folder and OUT, once each.
  EXPECT_LE(detail::Folders().Listings() - before, 2u);

  s.MakeFile("out/late.pkt");
  EXPECT_TRUE(FileExists("C:\\OUT\\LATE.PKT"));
  s.Remove("out/late.pkt");
  EXPECT_FALSE(FileExists("C:\\OUT\\LATE.PKT"));
  s.MakeDir("OUT");
  EXPECT_EQ(ResolvePath("C:\\OUT\\F1.PKT"), s / "OUT/F1.PKT");
}

TEST(LayerCache, ThreadsCreatingInOneFolderAllFindTheirFiles) {
  TScratch s;
  s.MakeDir("in");
  std::vector<std::thread> threads;
  std::vector<int> misses(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &misses] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i) + ".TXT";
        TTextWriter w;
        if (!w.Open("C:\\IN\\" + name, false) || !w.WriteLine(name) || !w.Close()) ++misses[t];
        if (!FileExists("c:/in/" + name)) ++misses[t];
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(misses, std::vector<int>(4, 0));
  EXPECT_EQ(ListFiles("C:\\IN\\*.TXT").size(), 800u);
}
