// A fresh folder under /tmp for one test, made the program folder while it
// lives and removed with everything in it afterwards.
#pragma once
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/runtime/Settings.h"

class TTempFolder {
 public:
  TTempFolder() {
    char pattern[] = "/tmp/netferry-test-XXXXXX";
    if (const char* made = mkdtemp(pattern)) path_ = made;
    oldProgramDir_ = platform::Settings().ProgramDir;
    platform::Settings().ProgramDir = path_;
  }
  ~TTempFolder() {
    platform::Settings().ProgramDir = oldProgramDir_;
    if (!path_.empty())
      nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Written byte for byte, so tests control every line end.
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(*this / name, std::ios::binary) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
  std::string oldProgramDir_;
};
