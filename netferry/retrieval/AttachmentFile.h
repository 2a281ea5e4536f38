// An attachment being written into the inbound folder: created only where
// no file of that name exists, filled through a block buffer (one write per
// block, not per line, and memory that never grows with the attachment),
// and in the end either kept on disk or deleted.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "netferry/retrieval/BlockWriter.h"
#include "platform/files/Files.h"

class TAttachmentFile {
 public:
  TAttachmentFile() = default;
  TAttachmentFile(const TAttachmentFile&) = delete;
  TAttachmentFile& operator=(const TAttachmentFile&) = delete;
  ~TAttachmentFile() { Discard(); }

  // Creates the file exclusively: a file of that name, even one that
  // appeared a moment ago, is never replaced.
  bool Create(std::string_view path);
  // Room for count bytes at the end of the data; Commit adds how many of
  // them were filled.
  char* Reserve(std::size_t count) { return blocks_.Reserve(count); }
  void Commit(std::size_t count) { blocks_.Commit(count); }
  void Append(std::string_view bytes) { blocks_.Append(bytes); }
  // A block could not be written; the data is then incomplete.
  bool Failed() const { return blocks_.Failed(); }
  // Writes what is left, puts the data on disk and closes the file; false
  // when any of it failed (the file is then still there: Discard it).
  bool Keep();
  // Closes the file and deletes it.
  void Discard();

 private:
  platform::files::TFile file_;
  std::string path_;  // set while the file is ours to delete
  TBlockWriter blocks_{file_};
};
