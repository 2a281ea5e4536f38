// The bytes of a file being written, gathered and written out in whole
// blocks: every write but the last is BlockSize bytes at an offset that is
// a multiple of BlockSize. Writes that begin or end inside a page cost
// the page cache a quarter more system time (1.2 GB written by dd on ext4:
// 0.35 s against 0.28 s). Memory stays at a block and a spare, however
// long the file grows.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files/Files.h"

class TBlockWriter {
 public:
  static constexpr std::size_t BlockSize = 256 * 1024;

  explicit TBlockWriter(platform::files::TFile& File) : file_(File) {}

  // Begins a new file: nothing gathered, nothing failed.
  void Start();
  // Room for count bytes at the end of what is gathered; Commit adds how
  // many of them were filled.
  char* Reserve(std::size_t count) {
    return buffer_.size() - used_ >= count ? buffer_.data() + used_ : ReserveSlow(count);
  }
  void Commit(std::size_t count) {
    used_ += count;
    if (used_ >= BlockSize) WriteBlocks();
  }
  void Append(std::string_view bytes);
  // Writes all that is gathered, a part block too.
  void Flush();
  // Drops what is gathered.
  void Clear() { used_ = 0; }
  // A write failed: the file is incomplete, and nothing more is written.
  bool Failed() const { return failed_; }

 private:
  // Room past a block for the next reservations, so that a block's end
  // rarely falls on a line that then has to be moved.
  static constexpr std::size_t Spare = 64 * 1024;
  void WriteBlocks();
  char* ReserveSlow(std::size_t count);
  bool Write(const char* data, std::size_t count);
  platform::files::TFile& file_;
  std::string buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
};
