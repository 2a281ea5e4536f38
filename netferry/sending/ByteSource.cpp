/*
 * Hands out a file's bytes from a 64 KB buffer, refilled whenever Next has used it up, with
 * helpers to open, read and close such files.
 */
#include "netferry/sending/ByteSource.h"

#include <algorithm>

#include "platform/runtime/RunError.h"

namespace {
constexpr std::size_t PieceSize = 64 * 1024;
}

// A size less its header can be negative; that counts as no bytes.
TByteSource::TByteSource(platform::files::TFile& File, int64_t Limit)
    : file_(File), left_(std::max<int64_t>(Limit, 0)), buffer_(PieceSize) {}

bool TByteSource::Fill() {
  if (left_ <= 0) return false;
  const int64_t n = file_.Read(buffer_.data(), static_cast<std::size_t>(std::min<int64_t>(left_, PieceSize)));
  if (n <= 0) {
    // Makes the end final: a later Next calls Fill again, which must not read once more.
    left_ = 0;
    return false;
  }
  left_ -= n;
  at_ = 0;
  filled_ = static_cast<std::size_t>(n);
  return true;
}

bool OpenContent(platform::files::TFile& File, const std::string& Path) {
  if (!File.Open(Path, platform::files::TFile::fmRead)) return false;
  if (File.IsRegular()) return true;
  File.Close();
  return false;
}

bool ReadExactly(platform::files::TFile& File, std::string& Bytes, std::size_t Count) {
  Bytes.assign(Count, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked, so it goes on from got.
  while (got < Count) {
    const int64_t n = File.Read(Bytes.data() + got, Count - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void CloseOrFail(platform::files::TFile& File) {
  if (!File.Close()) platform::RunError(platform::reFileWrite);
}
