// The VFIDO scan: the files that list files name for redirected systems,
// then the packets that travel whole because their first message attaches
// nothing.
#include "netferry/config/Configuration.h"
#include "netferry/config/Redirects.h"
#include "netferry/outbound/FidoFormats.h"
#include "netferry/outbound/Outbound.h"
#include "netferry/outbound/ScanCommon.h"
#include "platform/files/Files.h"

namespace files = platform::files;
using scan::Detail;

namespace {

// Reads up to count bytes from the start of a packet; false when fewer are there.
bool ReadPacketStart(const std::string& path, std::string& bytes, std::size_t count) {
  files::TFile file;
  if (!file.Open(path, files::TFile::fmRead)) return false;
  bytes.assign(count, '\0');
  // A short read makes the comparison fail, so the callers return before they parse the zero bytes
  // that filled up the buffer.
  return file.Read(bytes.data(), count) == static_cast<int64_t>(count);
}

void ReportRedirect(const TRedirect& redirect) {
  Detail("-- Redirect " + redirect.Address + " -> " + redirect.Email + " (" + redirect.Name + ")");
}

// The packet beside the list supplies the address: for ABC.LST the header of ABC.PKT is read, and
// its destination picks one redirect for every line of the list. Without a packet, or with an
// empty one, the list is skipped.
void ScanListFile(TSendList& list, const std::string& name) {
  const std::string& dir = Configuration.VfidoDir;
  const std::string packet = dir + files::ChangeFileExt(name, ".PKT");
  if (files::FileSize(packet) <= 0) return;

  std::string bytes;
  TPacketHeader header;
  if (!ReadPacketStart(packet, bytes, PacketHeaderSize) || !ReadPacketHeader(bytes, header)) return;
  const int found = FindRedirect(PacketDestination(header));
  if (found == 0) return;
  // FindRedirect counts from 1 and keeps 0 for no match, so a result of 3 means Redirects[2],
  // while the entries carry the 3.
  const uint16_t number = static_cast<uint16_t>(found);
  const TRedirect& redirect = Configuration.Redirects[number - 1];

  const std::string listPath = dir + name;
  files::TTextReader reader;
  if (!reader.Open(listPath)) {
    Detail("-- Could not open " + listPath);
    return;
  }
  std::string line;
  while (reader.ReadLine(line, ListLineLength)) {
    if (line.empty() || scan::AlreadySent(line)) continue;
    const scan::TListedName listed = scan::TakeListedName(line, ListLineLength);
    ReportRedirect(redirect);
    scan::AddListedFile(list, listed, listPath, number);
  }
}

void ScanPacket(TSendList& list, const std::string& name) {
  const std::string path = Configuration.VfidoDir + name;
  const int64_t size = files::FileSize(path);
  if (size <= 0) return;

  std::string bytes;
  TPacketHeader header;
  TPackedMessageHeader message;
  // The order of these tests matters: substr may start at PacketHeaderSize only because the first
  // test has proved that both headers were read in full. A packet too short for them is passed
  // over.
  if (!ReadPacketStart(path, bytes, PacketHeaderSize + PackedMessageHeaderSize) ||
      !ReadPacketHeader(bytes, header) ||
      !ReadPackedMessageHeader(std::string_view(bytes).substr(PacketHeaderSize), message))
    return;
  // Such a packet travels with its list file, whose files are taken already.
  if (message.Attribute & maFileAttached) return;

  const int found = FindRedirect(PacketDestination(header));
  // Testing for a full list here keeps the log from showing a redirect and a packet that
  // AddSendEntry would then refuse, since its result is not looked at below.
  if (found == 0 || list.Full()) return;
  const uint16_t number = static_cast<uint16_t>(found);
  ReportRedirect(Configuration.Redirects[number - 1]);
  // The source is empty because the packet was found in the folder and not named by a list. No
  // separate spelling is passed either, so File becomes the same as Path.
  AddSendEntry(list, skPacket, path, "", number, asDelete, size);
  Detail("--   " + path + " " + std::to_string(size) + "b");
}

}  // namespace

// An empty VfidoDir ends the scan without a log line. Lists are taken before packets, so their
// files come first in the send list and get its free places first.
void ScanVfido(TSendList& list) {
  const std::string& dir = Configuration.VfidoDir;
  if (dir.empty()) return;
  scan::Report("-- Scanning VFIDO netmail....");

  if (!files::DirectoryExists(dir))
    scan::Report("-- Directory not found");
  else
    for (const std::string& name : files::ListFiles(dir + "*.LST")) ScanListFile(list, name);

  if (!files::DirectoryExists(dir)) {
    scan::Report("-- Directory not found");
    return;
  }
  for (const std::string& name : files::ListFiles(dir + "*.PKT")) ScanPacket(list, name);
}
