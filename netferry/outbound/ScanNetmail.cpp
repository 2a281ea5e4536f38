// The netmail scan: local, unsent stored messages for redirected addresses,
// their attached files and their own text.
#include <algorithm>
#include <unordered_map>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/core/Helpers.h"
#include "netferry/outbound/FidoFormats.h"
#include "netferry/outbound/Outbound.h"
#include "netferry/outbound/ScanCommon.h"
#include "platform/files/Files.h"

namespace files = platform::files;
using scan::Detail;

namespace {

constexpr std::size_t MessageTextLimit = 10000;
constexpr std::size_t AddressLength = 30;

// net/node occurring anywhere inside a redirect's address. Remembered per
// net/node, so a folder of thousands of messages to a few systems does not
// search the table once per message.
class TNetNodeFilter {
 public:
  bool Passes(uint16_t net, uint16_t node) {
    // The net takes the upper 16 bits and the node the lower, so different pairs cannot share a
    // key: 2/5 becomes 131077.
    const uint32_t key = static_cast<uint32_t>(net) << 16 | node;
    auto found = known_.find(key);
    if (found != known_.end()) return found->second;
    // This is a loose test: "2/5" is also found inside an address holding "12/50". That does no
    // harm, since FindRedirect decides later on the full address; the filter only spares reading
    // the text of messages for other systems.
    const std::string text = std::to_string(net) + "/" + std::to_string(node);
    const int count = std::min<int>(Configuration.RedirectCount, MaxRedirects);
    bool passes = false;
    for (int i = 0; i < count && !passes; ++i)
      passes = Configuration.Redirects[i].Address.find(text) != std::string::npos;
    known_.emplace(key, passes);
    return passes;
  }

 private:
  std::unordered_map<uint32_t, bool> known_;
};

TAfterSend FlagsAction(TFlagsAction action) {
  switch (action) {
    case TFlagsAction::KillFile: return asDelete;
    case TFlagsAction::TruncateFile: return asTruncate;
    default: return asNone;
  }
}

// Builds the full "zone:net/node.point" that FindRedirect is asked for, each step cut to 30
// characters. Net 5020, node 96 and OurZone 2 without kludges give "2:5020/96.0"; with zone "3"
// and point "7" the result is "3:5020/96.7". The defaults come last, so they fill in only what the
// kludges left out.
std::string DestinationAddress(const TStoredMessageHeader& header, const TMessageKludges& kludges) {
  std::string address = std::to_string(header.DestNet) + "/" + std::to_string(header.DestNode);
  if (!kludges.Point.empty()) address = Cut(address + "." + kludges.Point, AddressLength);
  if (!kludges.Zone.empty()) address = Cut(kludges.Zone + ":" + address, AddressLength);
  if (address.find(':') == std::string::npos)
    address = Cut(std::to_string(Configuration.OurZone) + ":" + address, AddressLength);
  if (address.find('.') == std::string::npos) address = Cut(address + ".0", AddressLength);
  return address;
}

void AddMessageEntry(TSendList& list, const std::string& path, uint16_t redirect, uint16_t attribute, int64_t size) {
  // Redirect numbers count from 1, as 0 means no match, hence the subtraction.
  const TSendKind kind = Configuration.Redirects[redirect - 1].SendText ? skMessageText : skMessagePacket;
  // The message file's own fate follows its kill-sent bit alone; the action from the FLAGS kludge
  // applies to attached files, not to the message.
  const TAfterSend action = (attribute & maKillSent) ? asDelete : asNone;
  if (!AddSendEntry(list, kind, path, "", redirect, action, size)) return;
  Detail("--   Message text " + std::to_string(size) + "b");
}

void AddAttachedFiles(TSendList& list, const std::string& subject, const std::string& source, uint16_t redirect,
                      TAfterSend action) {
  // The subject is a list of file names parted by blanks; the first empty word marks its end.
  for (int n = 1;; ++n) {
    const std::string word = ExtractWord(subject, n);
    if (word.empty()) break;
    // Once the list is full, the remaining words are stepped over without a look-up or a report
    // line.
    if (list.Full()) continue;
    const int64_t size = scan::LookUpFile(word);
    // An empty file takes the same path as a missing one, so no attached file of zero bytes
    // reaches the list.
    if (size <= 0) {
      Detail("--   " + word + " not found");
      continue;
    }
    AddSendEntry(list, skAttachedFile, word, source, redirect, action, size);
    Detail("--   " + word + " " + std::to_string(size) + "b" + scan::ActionSuffix(action));
  }
}

// The tests run from cheap to costly: the 190 header bytes, the net/node filter and the attribute
// bits come before the text is read and the address is looked up. The second read carries on where
// the header ended, so nothing may move the file position between the two.
void ScanMessage(TSendList& list, const std::string& name, TNetNodeFilter& filter, std::string& buffer) {
  // The folder and the name are joined as they stand, so NetmailDir must end in a path separator.
  const std::string path = Configuration.NetmailDir + name;
  // Opened for writing too: a message that could not be marked sent after
  // delivery would go out again at every run.
  files::TFile file;
  if (!file.Open(path, files::TFile::fmReadWrite)) return;

  buffer.resize(StoredMessageHeaderSize);
  TStoredMessageHeader header;
  if (file.Read(buffer.data(), StoredMessageHeaderSize) != static_cast<int64_t>(StoredMessageHeaderSize) ||
      !ReadStoredMessageHeader(buffer, header))
    return;
  if (!filter.Passes(header.DestNet, header.DestNode)) return;
  if ((header.Attribute & maSent) || !(header.Attribute & maLocal)) return;

  buffer.resize(MessageTextLimit);
  const int64_t read = file.Read(buffer.data(), MessageTextLimit);
  // A message without text, or one whose text cannot be read, gets empty kludges; its address then
  // rests on the header and our own zone, with point 0.
  const TMessageKludges kludges =
      read > 0 ? ReadMessageKludges(std::string_view(buffer.data(), static_cast<std::size_t>(read)))
               : TMessageKludges{};

  const int redirect = FindRedirect(DestinationAddress(header, kludges));
  if (redirect == 0) return;
  const uint16_t number = static_cast<uint16_t>(redirect);
  Detail("--   " + name + " -> " + Configuration.Redirects[number - 1].Email);

  const int64_t size = file.Size();
  if (header.Attribute & maFileAttached) {
    if (header.Subject.empty()) {
      Detail("--   No files in message");
      return;
    }
    AddAttachedFiles(list, header.Subject, path, number, FlagsAction(kludges.Action));
    // An attach message often holds nothing but kludges, so it is added itself only when it has
    // text of its own. A message without the attach bit is added whatever its text.
    if (kludges.HasOwnText) AddMessageEntry(list, path, number, header.Attribute, size);
  } else {
    AddMessageEntry(list, path, number, header.Attribute, size);
  }
}

}  // namespace

void ScanNetmail(TSendList& list) {
  if (Configuration.NetmailDir.empty()) return;
  scan::Report("-- Scanning netmail....");
  if (!files::DirectoryExists(Configuration.NetmailDir)) {
    scan::Report("-- Directory not found");
    return;
  }
  // Both last for the whole folder: the buffer is reused from message to message, and the filter's
  // answers hold only while the redirect table stays unchanged, so it must not be kept for a later
  // scan.
  TNetNodeFilter filter;
  std::string buffer;
  for (const std::string& name : files::ListFiles(Configuration.NetmailDir + "*.MSG"))
    ScanMessage(list, name, filter, buffer);
}
