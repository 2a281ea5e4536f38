// The numbered copies of fetched mails in the SAVEEMAIL folder and
// HIGHEST.DAT, which carries the last number given from one run to the next.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "netferry/retrieval/AttachmentDecoder.h"
#include "netferry/retrieval/BlockWriter.h"
#include "platform/files/Files.h"

// HIGHEST.DAT in the folder (SAVEEMAIL, a folder text ending in a separator,
// or empty for the working folder).
std::string HighestFileName(std::string_view Folder);
// The first 4-byte little-endian record; 0 when the file is missing, short
// or unreadable.
int32_t ReadHighestNumber(std::string_view Folder);
// Replaces the file as exactly one record, in one durable step; false when
// it could not be written.
bool WriteHighestNumber(std::string_view Folder, int32_t Number);
// The saved copy's name: the number in 8 digits and ".TXT".
std::string SavedMessageName(int32_t Number);

// One saved copy, written through a block buffer. Its file is created only
// where no file of that name exists: a copy of an earlier run is never
// overwritten, also when HIGHEST.DAT was lost or changed.
class TSavedMessage : public TSavedCopy {
 public:
  TSavedMessage() = default;
  TSavedMessage(const TSavedMessage&) = delete;
  TSavedMessage& operator=(const TSavedMessage&) = delete;
  ~TSavedMessage() override { Close(); }

  // Takes the number after Highest (after the largest: 1), or when that
  // file exists the number after the highest saved copy in the folder;
  // Highest becomes the number used, also when the file could not be
  // created (false).
  bool Create(std::string_view Folder, int32_t& Highest);
  void WriteLine(std::string_view Line) override;
  // Writes what is left and puts the copy on disk; a copy cut short stays.
  // False when any part of it could not be written.
  bool Close();
  // Closes the copy and deletes it (one that could not be written whole).
  void Remove();

 private:
  platform::files::TFile file_;
  std::string path_;
  TBlockWriter blocks_{file_};
};
