#include "netferry/retrieval/AttachmentFile.h"

#include <cstring>

namespace {
// Large blocks: a write per block is what the file costs beyond its pages.
constexpr std::size_t BlockSize = 256 * 1024;
}

bool TAttachmentFile::Create(std::string_view path) {
  Discard();
  if (!file_.Open(path, platform::files::TFile::fmCreateNew)) return false;
  path_ = path;
  buffer_.resize(BlockSize);
  used_ = 0;
  failed_ = false;
  return true;
}

void TAttachmentFile::Flush() {
  if (used_ > 0 && !failed_ && !file_.Write(buffer_.data(), used_)) failed_ = true;
  used_ = 0;
}

char* TAttachmentFile::ReserveAfterFlush(std::size_t count) {
  Flush();
  if (buffer_.size() < count) buffer_.resize(count);  // a line longer than a block
  return buffer_.data();
}

void TAttachmentFile::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(Reserve(bytes.size()), bytes.data(), bytes.size());
  Commit(bytes.size());
}

bool TAttachmentFile::Keep() {
  if (!file_.IsOpen()) return false;
  Flush();
  // The mail is deleted from the server once its text has been read, so
  // the attachment must be on disk by then.
  const bool synced = !failed_ && file_.Sync();
  const bool closed = file_.Close();
  if (!synced || !closed) return false;
  path_.clear();
  return true;
}

void TAttachmentFile::Discard() {
  if (file_.IsOpen()) file_.Close();
  if (!path_.empty()) platform::files::DeleteFile(path_);
  path_.clear();
  used_ = 0;
  failed_ = false;
}
