// The bytes of an open FidoNet file after its header, read in large pieces
// and handed out one at a time, so that a message or packet of any size is
// converted without being held in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/Files.h"

class TByteSource {
 public:
  // At most Limit bytes from the file's position on.
  TByteSource(platform::files::TFile& File, int64_t Limit);
  // The next byte; false once Limit bytes were given, at the end of the
  // file, or after a failed read (what could be read is the text).
  bool Next(char& Byte) {
    if (at_ == filled_ && !Fill()) return false;
    Byte = buffer_[at_++];
    return true;
  }

 private:
  bool Fill();
  platform::files::TFile& file_;
  int64_t left_;
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

// Opens a file whose bytes go into a mail, for reading: only a regular file,
// as the open descriptor shows it (a name swapped for a link to a device
// after the scan would give endless content). Its Size() now is the most
// that is to be read of it.
bool OpenContent(platform::files::TFile& File, const std::string& Path);
// Count bytes into Bytes; false when the file has fewer or the read fails.
bool ReadExactly(platform::files::TFile& File, std::string& Bytes, std::size_t Count);
// A file that cannot be closed is a run-time error.
void CloseOrFail(platform::files::TFile& File);
