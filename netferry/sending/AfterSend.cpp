#include "netferry/sending/AfterSend.h"

#include <cstdint>

#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "netferry/outbound/FidoFormats.h"
#include "netferry/outbound/Outbound.h"
#include "netferry/outbound/SendList.h"
#include "netferry/sending/FlowBook.h"
#include "platform/files/Files.h"
#include "platform/runtime/RunError.h"

namespace files = platform::files;

namespace {

void Report(const std::string& line) { WriteActivity(TSide::Send, line); }

// False when the file's line could not leave its flow file: marked sent in
// place now, the line goes from the file when the run ends.
bool RemoveFromFlowFile(sending::TFlowBook& book, const TSendEntry& entry) {
  Report("-- Removing file from flowfile " + Cut(entry.Source, 110));
  if (book.MarkSent(entry)) return true;
  Report("-- Could not update flow file " + entry.Source);
  return false;
}

uint16_t Word(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
void PutWord(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

// Reads the header of a stored message, lets edit change it and writes it
// back in place. Nothing changes when the message cannot be opened or read.
template <typename TEdit>
void EditMessageHeader(const std::string& path, TEdit edit) {
  files::TFile file;
  if (!file.Open(path, files::TFile::fmReadWrite)) return;
  uint8_t header[StoredMessageHeaderSize];
  if (file.Read(header, sizeof header) != static_cast<int64_t>(sizeof header)) return;
  edit(header);
  if (!file.Seek(0)) platform::RunError(101);
  if (!file.Write(header, sizeof header)) platform::RunError(101);
  if (!file.Close()) platform::RunError(101);
}

void RemoveFromSubject(const TSendEntry& entry) {
  Report("-- Removing file from MSG-subject " + Cut(entry.Source, 113));
  EditMessageHeader(entry.Source, [&](uint8_t* header) {
    uint8_t* field = header + smSubjectOffset;
    std::string subject;
    for (std::size_t i = 0; i < smSubjectSize && field[i] != 0; ++i) subject += static_cast<char>(field[i]);
    subject = Cut(subject, 80);
    std::size_t at = SubjectNamePosition(subject, entry);
    if (at == std::string::npos) at = UpperCase(subject).find(UpperCase(entry.Path));
    if (at != std::string::npos) subject.erase(at, entry.Path.size());
    if (subject.find_first_not_of(' ') == std::string::npos) {
      PutWord(header + smAttributeOffset, Word(header + smAttributeOffset) & ~uint16_t{maFileAttached});
      subject = Cut("NETFERRY - Files sent " + DateText() + " " + TimeText(), 80);
    }
    subject = Cut(subject, smSubjectSize - 1);
    for (std::size_t i = 0; i < smSubjectSize; ++i)
      field[i] = i < subject.size() ? static_cast<uint8_t>(subject[i]) : 0;
  });
}

void SetSentFlag(const std::string& path) {
  Report("-- Setting sent flag on " + files::ExtractFileName(path));
  EditMessageHeader(path, [](uint8_t* header) {
    PutWord(header + smAttributeOffset, Word(header + smAttributeOffset) | uint16_t{maSent});
  });
}

// The delete or truncate the lines asked for, done to the file only once
// every line naming it is marked sent on disk: a line left behind still names
// the file, which then keeps its content and goes again at the next run.
// path: as the activity shows it; file: the spelling on disk.
void DeleteOrTruncate(const std::string& path, const std::string& file, bool deleteFlag, bool truncateFlag,
                      bool linesRemoved) {
  if (!linesRemoved) return;
  if (deleteFlag) {
    Report("-- Deleting: " + path);
    files::DeleteFile(file);
  }
  if (truncateFlag) {
    Report("-- Zeroing: " + path);
    files::TFile emptied;
    if (emptied.Open(file, files::TFile::fmCreate)) emptied.Close();
  }
}

}  // namespace

void UpdateAfterSend(sending::TFlowBook& Book, TSendList& List, const std::vector<int>& Mail) {
  bool deleteFlag = false;
  bool truncateFlag = false;
  bool linesRemoved = true;
  bool packetRemoved = false;
  std::string lastPath;
  std::string lastFile;
  for (const int index : Mail) {
    TSendEntry& entry = List.Entries[index - 1];
    switch (entry.Kind) {
      case skListedFile: linesRemoved = RemoveFromFlowFile(Book, entry) && linesRemoved; break;
      case skAttachedFile: RemoveFromSubject(entry); break;
      case skMessageText:
        if (entry.AfterSend == asNone) SetSentFlag(entry.Path);
        break;
      case skMessagePacket:
        // Only the entry that opened the mail had its Path turned into the
        // temporary packet; the others still name the stored message.
        if (!packetRemoved && !entry.Source.empty() && entry.Path != entry.Source) {
          files::DeleteFile(entry.Path);
          packetRemoved = true;
        }
        if (!entry.Source.empty()) entry.Path = entry.File = entry.Source;
        if (entry.AfterSend == asNone) SetSentFlag(entry.Path);
        break;
      case skPacket: break;
    }
    lastPath = entry.Path;
    lastFile = entry.File;
    if (entry.AfterSend == asDelete) deleteFlag = true;
    if (entry.AfterSend == asTruncate) truncateFlag = true;
    entry.Status = ssBooked;
  }
  DeleteOrTruncate(lastPath, lastFile, deleteFlag, truncateFlag, linesRemoved);
}

void UpdateAfterSend(TSendList& List, const std::vector<int>& Mail) {
  sending::TFlowBook book;
  UpdateAfterSend(book, List, Mail);
  book.Finish();
}
