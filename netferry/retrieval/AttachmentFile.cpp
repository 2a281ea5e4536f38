#include "netferry/retrieval/AttachmentFile.h"

bool TAttachmentFile::Create(std::string_view path) {
  Discard();
  if (!file_.Open(path, platform::files::TFile::fmCreateNew)) return false;
  path_ = path;
  blocks_.Start();
  return true;
}

bool TAttachmentFile::Keep() {
  if (!file_.IsOpen()) return false;
  blocks_.Flush();
  // The mail is deleted from the server once its text has been read, so
  // the attachment must be on disk by then.
  const bool synced = !blocks_.Failed() && file_.Sync();
  const bool closed = file_.Close();
  if (!synced || !closed) return false;
  path_.clear();
  return true;
}

void TAttachmentFile::Discard() {
  if (file_.IsOpen()) file_.Close();
  if (!path_.empty()) platform::files::DeleteFile(path_);
  path_.clear();
  blocks_.Clear();
}
