// An attachment being written into the inbound folder: decoded under a
// hidden work name that no tosser reads (created only where no file of that
// name exists), filled through a block buffer (one write per block, not per
// line, and memory that never grows with the attachment), put on disk whole,
// and only then given its final name, without replacing anything; or
// deleted.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "netferry/retrieval/BlockWriter.h"
#include "platform/files/Files.h"

// Every work file of the receive side begins with this; a name given by a
// mail never does, so what a killed get left can be told apart and removed.
inline constexpr std::string_view WorkFilePrefix = ".NFGET-";
// Removes the work files a killed get left in the inbound folder; returns
// their names.
std::vector<std::string> RemoveStaleWorkFiles();

class TAttachmentFile {
 public:
  TAttachmentFile() = default;
  TAttachmentFile(const TAttachmentFile&) = delete;
  TAttachmentFile& operator=(const TAttachmentFile&) = delete;
  ~TAttachmentFile() { Discard(); }

  // Creates a work file for the attachment named Name in the inbound
  // folder, exclusively: a file of that name, even one that appeared a
  // moment ago, is never written through.
  bool Create(std::string_view Name);
  // Room for count bytes at the end of the data; Commit adds how many of
  // them were filled.
  char* Reserve(std::size_t count) { return blocks_.Reserve(count); }
  void Commit(std::size_t count) { blocks_.Commit(count); }
  void Append(std::string_view bytes) { blocks_.Append(bytes); }
  // A block could not be written; the data is then incomplete.
  bool Failed() const { return blocks_.Failed(); }
  // Writes what is left, puts the data on disk and closes the file, which
  // keeps its work name; the work file's path, empty when any of it failed
  // (the file is then still there: Discard it).
  std::string Keep();
  // Closes the file and deletes it.
  void Discard();

 private:
  platform::files::TFile file_;
  std::string path_;  // set while the file is ours to delete
  TBlockWriter blocks_{file_};
};

// The attachments of one mail, whole on disk under their work names until
// the mail is safe, then given their final names; those never placed are
// deleted (also by the destructor).
class TDecodedAttachments {
 public:
  TDecodedAttachments() = default;
  TDecodedAttachments(const TDecodedAttachments&) = delete;
  TDecodedAttachments& operator=(const TDecodedAttachments&) = delete;
  ~TDecodedAttachments() { Discard(); }

  // A finished work file, for the name Unique was found free for (Wanted:
  // the mail's own name).
  void Add(std::string WorkPath, std::string Wanted, std::string Unique);
  // Gives each its final name in the inbound folder, the one found free
  // while it was decoded, or when that has been taken meanwhile the next
  // free one ("-- File already existed, renaming to " logged). False when
  // one could not be placed (no free name left, a broken disk); the rest
  // are then deleted.
  bool Place();
  void Discard();
  bool Empty() const { return files_.empty(); }

 private:
  struct TEntry {
    std::string WorkPath, Wanted, Unique;
  };
  std::vector<TEntry> files_;
};
