// The outbound scan: per redirect, its packets and the lines of its flow files.
#include <algorithm>

#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/core/Helpers.h"
#include "netferry/outbound/Outbound.h"
#include "netferry/outbound/OutboundFolders.h"
#include "netferry/outbound/ScanCommon.h"
#include "platform/files/Files.h"

namespace files = platform::files;
using scan::Detail;

namespace {

// The totals of one address for its closing report line. They grow only after an entry was really
// added, so refused files are not counted.
struct TAddressCounters {
  int32_t Files = 0;
  int64_t Bytes = 0;
  void Add(int64_t size) {
    ++Files;
    Bytes += size;
  }
};

// Only a missing packet is turned away here; unlike a listed file, an empty one is still offered
// to the list. Packets are marked for deletion after sending.
void TakePacket(TSendList& list, const std::string& path, uint16_t redirect, TAddressCounters& counters) {
  const int64_t size = files::FileSize(path);
  if (size < 0 || !AddSendEntry(list, skPacket, path, "", redirect, asDelete, size)) return;
  Detail("--   " + path + " " + std::to_string(size) + "b");
  counters.Add(size);
}

// The path keeps the extension's spelling from the disk, so the file opens where case matters;
// source, with its extension in upper case, is what the entries are given as their origin.
void TakeFlowFile(TSendList& list, const std::string& path, const std::string& source, uint16_t redirect,
                  TAddressCounters& counters) {
  files::TTextReader reader;
  if (!reader.Open(path)) {
    Detail("-- Could not open " + path);
    return;
  }
  std::string line;
  // A read failure ends the file like its end would: what was read stands.
  while (reader.ReadLine(line, FlowLineLength)) {
    if (line.empty() || scan::AlreadySent(line)) continue;
    const int64_t size = scan::AddListedFile(list, scan::TakeListedName(line, FlowLineLength), source, redirect);
    if (size >= 0) counters.Add(size);
  }
}

void ScanAddress(TSendList& list, uint16_t number, scan::TOutboundFolders& folders) {
  const TRedirect& redirect = Configuration.Redirects[number - 1];
  TAddressCounters counters;
  Detail("-- Redirect " + redirect.Address + " -> " + redirect.Email + " (" + redirect.Name + ")");
  const std::string base = OutboundBaseName(redirect.Address);
  if (base.empty()) return;

  const std::vector<std::string> names = folders.Names(base);
  if (names.empty() && !folders.FolderExists(base))
    Detail("-- Outbound not available for " + redirect.Address + " (" + base + ".*)");

  for (const std::string& name : names) {
    const std::string extension = name.substr(9, 3);
    const std::string kind = UpperCase(name.substr(10, 2));
    if (kind == "UT")
      TakePacket(list, base + "." + extension, number, counters);
    else if (kind == "LO")
      TakeFlowFile(list, base + "." + extension, base + "." + UpperCase(extension), number, counters);
  }

  if (counters.Files != 0)
    Detail("--   " + std::to_string(counters.Files) + " file(s) for address (" +
           std::to_string(counters.Bytes) + "b)");
}

}  // namespace

void ScanOutbound(TSendList& list) {
  if (Configuration.OutboundDir.empty()) return;
  scan::Report("-- Scanning outbound....");
  const int count = std::min<int>(Configuration.RedirectCount, MaxRedirects);
  // Each folder is read once for all the addresses it holds.
  scan::TOutboundFolders folders;
  for (int number = 1; number <= count; ++number) ScanAddress(list, static_cast<uint16_t>(number), folders);
}
