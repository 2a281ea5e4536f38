// The lock file: exclusive against every other open of the same file (a
// thread of the same process as well as another process), released by
// Release or the end of its object, and never taken through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Scratch.h"
#include "platform/files/Files.h"

using namespace platform::files;

namespace {

// What another holder would get now: true when the lock is free.
bool FreeFor(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return true;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

TEST(LockTest, ALockExcludesEveryOtherOpenUntilItIsReleased) {
  TScratch s;
  const std::string path = s / "OAUTH.TOK.LCK";
  {
    TFileLock lock;
    ASSERT_TRUE(lock.Acquire("C:\\OAUTH.TOK.LCK"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(FreeFor(path));
    lock.Release();
    EXPECT_TRUE(FreeFor(path));
    ASSERT_TRUE(lock.Acquire("C:\\OAUTH.TOK.LCK"));
    EXPECT_FALSE(FreeFor(path));
  }
  EXPECT_TRUE(FreeFor(path));
  // A link planted at the name is not followed.
  s.Link("LINKED.LCK", s / "elsewhere");
  TFileLock lock;
  EXPECT_FALSE(lock.Acquire("C:\\LINKED.LCK"));
  EXPECT_FALSE(s.Exists("elsewhere"));
}

}  // namespace
