/*
 * Works on the disk with plain POSIX calls, so a test sets up and inspects exact names and bytes
 * without passing through the layer it tests. Relative names are joined to the temporary folder's
 * path. A failed step is a fatal gtest failure, which returns from the helper but lets the calling
 * test run on.
 */
#include "Scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/runtime/Settings.h"

TScratch::TScratch() { platform::Settings().Drives['C' - 'A'] = Path(); }

// The drive table is shared by the whole process, so two scratch folders alive at once would undo
// each other's mapping.
TScratch::~TScratch() { platform::Settings().Drives['C' - 'A'] = "/"; }

void TScratch::MakeDir(std::string_view relative) const {
  ASSERT_EQ(::mkdir((*this / relative).c_str(), 0777), 0) << relative;
}

void TScratch::MakeFile(std::string_view relative, std::string_view bytes) const {
  const int fd = ::open((*this / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0) << relative;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Writing at offset `hole` of an empty file leaves the gap unwritten; `tail` must not be empty, as
// a zero-length write extends nothing.
void TScratch::MakeSparse(std::string_view relative, long long hole, std::string_view tail) const {
  const int fd = ::open((*this / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0) << relative;
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

void TScratch::Link(std::string_view relative, const std::string& target) const {
  ASSERT_EQ(::symlink(target.c_str(), (*this / relative).c_str()), 0) << relative;
}

void TScratch::Remove(std::string_view relative) const {
  ASSERT_EQ(::remove((*this / relative).c_str()), 0) << relative;
}

// lstat looks at the link itself, so a dangling link counts as existing.
bool TScratch::Exists(std::string_view relative) const {
  struct stat st;
  return ::lstat((*this / relative).c_str(), &st) == 0;
}

std::string TScratch::Read(std::string_view relative) const {
  std::string content;
  const int fd = ::open((*this / relative).c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return content;
}

std::vector<std::string> TScratch::Names(std::string_view folder) const {
  return fixtures::ListNames(folder.empty() ? Path() : *this / folder);
}
