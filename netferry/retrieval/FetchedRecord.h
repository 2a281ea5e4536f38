// The record of the mails fetched, by their UIDL, in UIDL.DAT in the
// SAVEEMAIL folder: a mail whose DELE did not take effect (a get killed,
// stopped or cut off before its QUIT) is recognised by the next get and
// deleted without being saved or decoded again. One UIDL a line; the file
// is rewritten whole in one durable step, as HIGHEST.DAT is.
#pragma once
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

class TFetchedRecord {
 public:
  // Longest UIDL a server may give (RFC 1939: 1 to 70 characters).
  static constexpr std::size_t MaxUidl = 70;
  // Entries read at most: the record holds the mails of the mailbox.
  static constexpr std::size_t MaxEntries = 1 << 20;

  // The record's file in the folder (SAVEEMAIL, a folder text ending in a
  // separator, or empty for the working folder).
  static std::string FileName(std::string_view Folder);
  // A UIDL as RFC 1939 allows it: 1 to 70 characters 0x21 to 0x7E. Any
  // other text names no mail (and could not be one line of the record).
  static bool Valid(std::string_view Uidl);

  // Reads the record; a missing or unreadable one is empty.
  void Load(std::string_view Folder);
  bool Contains(const std::string& Uidl) const { return uidls_.count(Uidl) != 0; }
  // Adds the UIDL and puts the record on disk; false when it could not be
  // written (the entry then still counts for this session).
  bool Add(const std::string& Uidl);
  // Keeps only the UIDLs the server still lists (after a session that
  // reached QUIT); rewrites the record only when that dropped any.
  bool Prune(const std::set<std::string>& Listed);
  std::size_t Size() const { return uidls_.size(); }

 private:
  bool Write() const;
  std::string folder_;
  std::set<std::string> uidls_;
};
