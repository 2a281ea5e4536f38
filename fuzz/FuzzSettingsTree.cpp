// The settings file together with the send list built over a node's
// folders: NETFERRY.INI (after the lines that point at the folders, so the
// input may override them), a flow file of the outbound, a list file and
// its packet in the VFIDO folder, and a stored message of the netmail
// folder, each a part of the input (see fuzz::Parts).
#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "netferry/config/Configuration.h"
#include "netferry/outbound/BuildList.h"
#include "platform/runtime/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::string root = [] {
    const std::string r = fuzz::Folder();
    for (const char* sub : {"/out", "/net", "/vfido", "/files"}) mkdir((r + sub).c_str(), 0755);
    fuzz::WriteFile(r + "/files/nodelist.zip", std::string(1000, 'x'));
    platform::Settings().ProgramDir = r;
    return r;
  }();
  const auto parts = fuzz::Parts(std::string_view(reinterpret_cast<const char*>(data), size), 5);
  fuzz::WriteFile(root + "/NETFERRY.INI", "OUTBOUND " + root + "/out\r\nNETMAIL " + root + "/net\r\nVFIDO " + root +
                                              "/vfido\r\nOURZONE 2\r\nHOST h\r\n"
                                              "REDIRECT 2:230/1 node1@example.org Node One\r\n" +
                                              std::string(parts[0]));
  fuzz::WriteFile(root + "/out/00e60001.flo", parts[1]);
  fuzz::WriteFile(root + "/vfido/00000001.lst", parts[2]);
  fuzz::WriteFile(root + "/vfido/00000001.pkt", parts[4]);
  fuzz::WriteFile(root + "/net/1.msg", parts[3]);
  // Kept between runs, as the send task keeps its list: a reading empties
  // it first.
  static TSendList list;
  list.Clear();
  // A setting that is no number raises, as it does into the button's handler.
  try {
    if (ReadConfiguration(TSide::Send)) BuildList(list);
  } catch (const std::exception&) {
  }
  fuzz::Check(list.Count <= MaxSendEntries);
  fuzz::Check(Configuration.RedirectCount <= 500);
  for (int i = 0; i < list.Count; ++i) fuzz::Check(!list.Entries[i].Path.empty());
  return 0;
}
