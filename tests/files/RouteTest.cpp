// Resolved folder paths are reused without asking the disk again; every
// change on the way that another process makes must still show at the very
// next operation.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Scratch.h"
#include "platform/files/FolderCache.h"
#include "platform/files/Files.h"
#include "platform/files/Internal.h"
#include "platform/runtime/Settings.h"

using namespace platform::files;
using detail::TFolderCache;

namespace {

std::string Content(const std::string& path) {
  std::string content;
  return ReadWholeFile(path, content) ? content : "<unreadable>";
}

std::size_t Walks() { return detail::Folders().Walks(); }

void Rename(const TScratch& s, const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename((s / from).c_str(), (s / to).c_str()), 0) << from << " -> " << to;
}

}  // namespace

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!detail::Folders().Routing()) GTEST_SKIP() << "no change notifications here";
  }
  TScratch s_;
};

// Without reuse the other tests here would pass on walks alone.
TEST_F(RouteTest, ARouteIsReusedUntilANameItLookedUpChanges) {
  s_.MakeDir("a");
  s_.MakeDir("a/b");
  s_.MakeFile("a/b/f0.txt", "0");
  ASSERT_EQ(Content("C:\\A\\B\\F0.TXT"), "0");
  std::size_t before = Walks();
  for (int i = 1; i < 100; ++i) {
    s_.MakeFile("a/b/f" + std::to_string(i) + ".txt", std::to_string(i));
    ASSERT_EQ(Content("C:\\A\\B\\F" + std::to_string(i) + ".TXT"), std::to_string(i));
    ASSERT_TRUE(FileExists("c:/a/b/f" + std::to_string(i) + ".TXT"));
  }
  // Other names beside the folders on the way do not matter either.
  s_.MakeDir("a/c");
  s_.MakeFile("bb");
  EXPECT_EQ(Content("C:\\A\\B\\F7.TXT"), "7");
  EXPECT_EQ(Walks() - before, 1u);  // the second form of the folder text

  before = Walks();
  s_.MakeDir("a/B");
  EXPECT_EQ(ResolvePath("C:\\A\\B\\F7.TXT"), s_ / "a/B/F7.TXT");  // the exact name now
  EXPECT_EQ(Walks() - before, 1u);
  EXPECT_EQ(ResolvePath("C:\\A\\b\\F7.TXT"), s_ / "a/b/f7.txt");
}

TEST_F(RouteTest, AnIntermediateFolderRenamedDeletedOrReplacedIsSeenAtTheNextOpen) {
  s_.MakeDir("out");
  s_.MakeDir("out/node");
  s_.MakeFile("out/node/f.pkt", "first");
  ASSERT_EQ(Content("C:\\OUT\\NODE\\F.PKT"), "first");
  ASSERT_EQ(Content("C:\\OUT\\NODE\\F.PKT"), "first");

  // Renamed away and another made in its place.
  Rename(s_, "out/node", "out/old");
  s_.MakeDir("out/node");
  s_.MakeFile("out/node/F.Pkt", "second");
  EXPECT_EQ(Content("C:\\OUT\\NODE\\F.PKT"), "second");
  EXPECT_EQ(Content("C:\\OUT\\OLD\\F.PKT"), "first");

  // Deleted.
  s_.Remove("out/node/F.Pkt");
  s_.Remove("out/node");
  EXPECT_FALSE(FileExists("C:\\OUT\\NODE\\F.PKT"));
  EXPECT_FALSE(DirectoryExists("C:\\OUT\\NODE"));
  EXPECT_EQ(ResolvePath("C:\\OUT\\NODE\\F.PKT"), s_ / "out/NODE/F.PKT");

  // Replaced by a rename onto its name.
  s_.MakeDir("out/node");
  ASSERT_EQ(Content("C:\\OUT\\NODE\\F.PKT"), "<unreadable>");
  s_.MakeDir("out/new");
  s_.MakeFile("out/new/f.PKT", "third");
  s_.Remove("out/node");
  Rename(s_, "out/new", "out/node");
  EXPECT_EQ(Content("C:\\OUT\\NODE\\F.PKT"), "third");

  // The layer's own changes to a folder on the way.
  ASSERT_TRUE(RenameFile("C:\\OUT\\NODE", "C:\\OUT\\Moved"));
  EXPECT_FALSE(FileExists("C:\\OUT\\NODE\\F.PKT"));
  EXPECT_EQ(Content("C:\\OUT\\MOVED\\F.PKT"), "third");
  ASSERT_TRUE(CreateDirectory("C:\\OUT\\NODE"));
  EXPECT_EQ(ResolvePath("C:\\OUT\\NODE\\F.PKT"), s_ / "out/NODE/F.PKT");
}

TEST_F(RouteTest, AFolderReplacedByOneWhoseNameDiffersInCase) {
  s_.MakeDir("nf");
  s_.MakeDir("nf/sub.pnt");
  s_.MakeFile("nf/sub.pnt/a.flo", "lower");
  ASSERT_EQ(Content("C:\\NF\\SUB.PNT\\A.FLO"), "lower");

  s_.Remove("nf/sub.pnt/a.flo");
  s_.Remove("nf/sub.pnt");
  s_.MakeDir("nf/Sub.Pnt");
  s_.MakeFile("nf/Sub.Pnt/A.flo", "mixed");
  EXPECT_EQ(Content("C:\\NF\\SUB.PNT\\A.FLO"), "mixed");
  EXPECT_EQ(ResolvePath("C:\\NF\\SUB.PNT\\A.FLO"), s_ / "nf/Sub.Pnt/A.flo");

  // Only its case changes.
  Rename(s_, "nf/Sub.Pnt", "nf/SUB.pnt");
  EXPECT_EQ(ResolvePath("C:\\NF\\SUB.PNT\\A.FLO"), s_ / "nf/SUB.pnt/A.flo");
  EXPECT_EQ(Content("C:\\NF\\SUB.PNT\\A.FLO"), "mixed");

  // A second folder of the same name in the exact case given wins over it.
  s_.MakeDir("nf/SUB.PNT");
  s_.MakeFile("nf/SUB.PNT/a.FLO", "exact");
  EXPECT_EQ(Content("C:\\NF\\SUB.PNT\\A.FLO"), "exact");
  EXPECT_EQ(Content("C:\\NF\\SUB.pnt\\A.FLO"), "mixed");
}

TEST_F(RouteTest, AMissingFolderOrAFileOnTheWayIsSeenOnceAFolderIsThere) {
  s_.MakeDir("bt");
  s_.MakeFile("bt/File.txt");
  EXPECT_EQ(ResolvePath("C:\\BT\\NOPE\\X.TXT"), s_ / "bt/NOPE/X.TXT");
  EXPECT_EQ(ResolvePath("C:\\BT\\FILE.TXT\\X.TXT"), s_ / "bt/File.txt/X.TXT");

  s_.MakeDir("bt/nope");
  s_.MakeFile("bt/nope/x.txt", "found");
  EXPECT_EQ(Content("C:\\BT\\NOPE\\X.TXT"), "found");

  s_.Remove("bt/File.txt");
  s_.MakeDir("bt/file.TXT");
  s_.MakeFile("bt/file.TXT/x.Txt", "folder now");
  EXPECT_EQ(Content("C:\\BT\\FILE.TXT\\X.TXT"), "folder now");
}

// The drive's folder hangs on the names above it, which the layer never
// looks up itself.
TEST_F(RouteTest, TheDriveFolderAndTheFoldersAboveItAreWatchedToo) {
  s_.MakeDir("p");
  s_.MakeDir("p/drive");
  s_.MakeFile("p/drive/f.txt", "one");
  platform::Settings().Drives['C' - 'A'] = s_ / "p/drive";
  ASSERT_EQ(Content("C:\\F.TXT"), "one");
  ASSERT_EQ(Content("C:\\F.TXT"), "one");

  // Its parent renamed, and the same path made afresh.
  Rename(s_, "p", "q");
  EXPECT_FALSE(FileExists("C:\\F.TXT"));
  s_.MakeDir("p");
  s_.MakeDir("p/drive");
  s_.MakeFile("p/drive/F.Txt", "two");
  EXPECT_EQ(Content("C:\\F.TXT"), "two");

  // The folder itself renamed away.
  Rename(s_, "p/drive", "p/gone");
  s_.MakeDir("p/drive");
  s_.MakeFile("p/drive/f.TXT", "three");
  EXPECT_EQ(Content("C:\\F.TXT"), "three");
  EXPECT_EQ(ResolvePath("C:\\F.TXT"), s_ / "p/drive/f.TXT");

  // Remapped: the same texts now resolve in another folder.
  platform::Settings().Drives['C' - 'A'] = s_ / "q/drive";
  EXPECT_EQ(Content("C:\\F.TXT"), "one");
}

// A link may be turned to another folder, or what it names be replaced,
// without any notification in the folders the layer watches.
TEST_F(RouteTest, LinkedFoldersAreFollowedAfreshEveryTime) {
  s_.MakeDir("t1");
  s_.MakeDir("t1/x");
  s_.MakeFile("t1/x/f.txt", "one");
  s_.Link("lnk", s_ / "t1/x");
  ASSERT_EQ(Content("C:\\LNK\\F.TXT"), "one");
  ASSERT_EQ(Content("C:\\LNK\\F.TXT"), "one");

  Rename(s_, "t1", "t2");
  s_.MakeDir("t1");
  s_.MakeDir("t1/x");
  s_.MakeFile("t1/x/F.Txt", "two");
  EXPECT_EQ(Content("C:\\LNK\\F.TXT"), "two");

  // A drive mapped through a link.
  s_.Link("d", s_ / "t1");
  platform::Settings().Drives['C' - 'A'] = s_ / "d";
  ASSERT_EQ(Content("C:\\X\\F.TXT"), "two");
  Rename(s_, "t1", "t3");
  s_.MakeDir("t1");
  s_.MakeDir("t1/x");
  s_.MakeFile("t1/x/f.TXT", "three");
  EXPECT_EQ(Content("C:\\X\\F.TXT"), "three");
  s_.Remove("d");
  s_.Link("d", s_ / "t2");
  EXPECT_EQ(Content("C:\\X\\F.TXT"), "one");
}

// A file system mounted on a folder of a route changes what its path
// names, and no folder notification says so. Tried in a mount namespace of
// a child process, so nothing outside it sees the mount.
TEST_F(RouteTest, AMountOnTheWayIsSeen) {
  s_.MakeDir("mnt");
  s_.MakeDir("mnt/in");
  s_.MakeFile("mnt/in/f.txt");
  const std::string base = s_.Path();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 77: mounts cannot be made here; the other codes are failures.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    TFolderCache cache(true);
    if (!cache.Routing()) ::_exit(77);
    const auto resolve = [&](std::string_view rest) {
      detail::TResolved resolved;
      cache.Resolve(base, rest, resolved);
      return resolved.path;
    };
    for (int i = 0; i < 2; ++i)
      if (resolve("MNT\\IN\\F.TXT") != base + "/mnt/in/f.txt") ::_exit(1);
    if (::mount("none", (base + "/mnt").c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
    if (::mkdir((base + "/mnt/IN").c_str(), 0777) != 0) ::_exit(2);
    const std::size_t walks = cache.Walks();
    if (resolve("MNT\\IN\\F.TXT") != base + "/mnt/IN/F.TXT") ::_exit(3);
    if (cache.Walks() != walks + 1) ::_exit(4);
    ::umount((base + "/mnt").c_str());
    if (resolve("MNT\\IN\\F.TXT") != base + "/mnt/in/f.txt") ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
