// A scratch folder for each test, mapped as drive C:, and the outside
// world's hands on it: plain POSIX calls that play another process (or the
// mailer) changing files behind the layer's back.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "tests/fixtures/TempDir.h"

class TScratch {
 public:
  TScratch();  // also maps drive C: to the folder
  ~TScratch();
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;

  const std::string& Path() const { return dir_.Path(); }
  std::string operator/(std::string_view relative) const { return dir_ / relative; }

  void MakeDir(std::string_view relative) const;
  void MakeFile(std::string_view relative, std::string_view bytes = "") const;
  // A file of `hole` NUL bytes that take no disk space, then `tail`.
  void MakeSparse(std::string_view relative, long long hole, std::string_view tail) const;
  void Link(std::string_view relative, const std::string& target) const;
  void Remove(std::string_view relative) const;  // a file, a link or an empty folder
  bool Exists(std::string_view relative) const;
  std::string Read(std::string_view relative) const;
  std::vector<std::string> Names(std::string_view folder = "") const;  // sorted by bytes

 private:
  fixtures::TTempDir dir_;
};
