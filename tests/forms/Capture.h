// Pipes and files that stand in for standard output and error, so tests
// read exactly the bytes a renderer wrote.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class TPipe {
 public:
  TPipe() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~TPipe() {
    CloseWrite();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  int WriteFd() const { return fds_[1]; }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  void CloseRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  // Everything written, once the write end is closed.
  std::string ReadAll() {
    CloseWrite();
    std::string all;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fds_[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(got));
    return all;
  }

 private:
  int fds_[2];
};

// Points descriptor `target` (1 or 2) at a pipe while it lives.
class TRedirect {
 public:
  TRedirect(int target, TPipe& pipe) : target_(target), saved_(::dup(target)) { ::dup2(pipe.WriteFd(), target); }
  ~TRedirect() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int target_;
  int saved_;
};

class TTempFile {
 public:
  TTempFile() {
    char pattern[] = "/tmp/netferry-forms-XXXXXX";
    fd_ = ::mkstemp(pattern);
    path_ = pattern;
  }
  ~TTempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  int Fd() const { return fd_; }
  std::string Read() const {
    std::string all;
    char buffer[65536];
    ssize_t got;
    for (off_t at = 0; (got = ::pread(fd_, buffer, sizeof buffer, at)) > 0; at += got)
      all.append(buffer, static_cast<std::size_t>(got));
    return all;
  }

 private:
  int fd_;
  std::string path_;
};
