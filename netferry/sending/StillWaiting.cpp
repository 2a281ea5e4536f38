// The second look at a mail's entries, taken once its busy files are held:
// between the scan and that moment a mailer sharing the folders may have
// sent files and removed or marked their lines, deleted packets, or flagged
// a file-attach message sent. Only what is still named, and still there,
// goes; nothing else is mailed, booked or deleted.
#include <string>
#include <vector>

#include "netferry/core/Activity.h"
#include "netferry/outbound/FidoFormats.h"
#include "netferry/outbound/Outbound.h"
#include "netferry/outbound/SendList.h"
#include "netferry/sending/FlowBook.h"
#include "netferry/sending/SendInternal.h"
#include "platform/files/Files.h"

namespace files = platform::files;

namespace sending {

namespace {

// A source that is gone names nothing: the mailer removed it once every
// line of it was sent.
TNamed Missing(const std::string& source) { return files::FileExists(source) ? TNamed::Unreadable : TNamed::No; }

TNamed NamedByAttachMessage(const TSendEntry& entry) {
  std::string bytes;
  TStoredMessageHeader header;
  if (!files::ReadWholeFile(entry.Source, bytes, StoredMessageHeaderSize)) return Missing(entry.Source);
  if (!ReadStoredMessageHeader(bytes, header)) return TNamed::Unreadable;
  const bool attaching = (header.Attribute & maFileAttached) && !(header.Attribute & maSent);
  return attaching && SubjectNamePosition(header.Subject, entry) != std::string::npos ? TNamed::Yes : TNamed::No;
}

TNamed Named(TFlowBook& book, const TSendEntry& entry) {
  switch (entry.Kind) {
    case skListedFile: return book.Names(entry);
    case skAttachedFile: return NamedByAttachMessage(entry);
    // A packet names itself: a mailer that sent it deleted it.
    case skPacket: return files::FileExists(entry.File) ? TNamed::Yes : TNamed::No;
    default: return TNamed::Yes;
  }
}

enum class TLeftOut { No, SentByMailer, Undone };

TLeftOut LeftOut(TFlowBook& book, const TSendEntry& entry) {
  switch (Named(book, entry)) {
    case TNamed::No:
      WriteActivity(TSide::Send, "-- Already sent by the mailer: " + entry.Path);
      return TLeftOut::SentByMailer;
    case TNamed::Unreadable: WriteActivity(TSide::Send, "-- Could not open " + entry.Source); return TLeftOut::Undone;
    case TNamed::Yes: break;
  }
  if ((entry.Kind == skListedFile || entry.Kind == skAttachedFile) && !files::FileExists(entry.File)) {
    WriteActivity(TSide::Send, "-- Could not find " + entry.Path);
    return TLeftOut::Undone;
  }
  return TLeftOut::No;
}

}  // namespace

std::vector<int> EntriesStillWaiting(TFlowBook& book, TSendList& list, int current, bool& undone) {
  const TSendEntry& opening = list.Entries[current - 1];
  std::vector<int> mail;
  for (int i = 1; i <= list.Count; ++i) {
    TSendEntry& entry = list.Entries[i - 1];
    if (!SameFile(entry, opening)) continue;
    const TLeftOut left = LeftOut(book, entry);
    if (left == TLeftOut::No)
      mail.push_back(i);
    else
      entry.Status = ssSkipped;
    if (left == TLeftOut::Undone) undone = true;
  }
  return mail;
}

}  // namespace sending
