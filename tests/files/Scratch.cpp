#include "Scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/runtime/Settings.h"

TScratch::TScratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nf-files-XXXXXX";
  if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
  platform::Settings().Drives['C' - 'A'] = path_;
}

TScratch::~TScratch() {
  platform::Settings().Drives['C' - 'A'] = "/";
  ::nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void TScratch::MakeDir(std::string_view relative) const {
  ASSERT_EQ(::mkdir((*this / relative).c_str(), 0777), 0) << relative;
}

void TScratch::MakeFile(std::string_view relative, std::string_view bytes) const {
  const int fd = ::open((*this / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0) << relative;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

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
  std::vector<std::string> names;
  DIR* dir = ::opendir((folder.empty() ? path_ : *this / folder).c_str());
  if (!dir) return names;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}
