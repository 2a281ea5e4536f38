#include "netferry/config/Configuration.h"

#include <mutex>

#include "netferry/config/Filters.h"
#include "netferry/config/Redirects.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "platform/files/Files.h"
#include "platform/threads/Mutex.h"

namespace files = platform::files;

namespace {

// One reading at a time: the polling task and the window's thread may both
// ask for one.
platform::TMutex readingMutex;

std::function<void()> sendListResetHook;
platform::TMutex hookMutex;

void Report(std::string_view line) { WriteActivity(true, line); }

void ResetCommon(TConfiguration& c) {
  c.AutoDial = 0;
  c.ConnectTime = 60;
  c.BusyTries = 3;
  c.BusyPause = 30;
  c.ConnectText = "Connected to ";
  c.NetTimeout = 90;
  c.LogSize = 0;
  SetLogSizeLimit(0);
}

void ResetSend(TConfiguration& c) {
  c.FromName.clear();
  c.FromEmail.clear();
  c.Subject.clear();
  c.Host.clear();
  c.DisableCheck = false;
  c.OurZone = 0;
  c.OutboundDir.clear();
  c.UseBusyFiles = true;
  c.NetmailDir.clear();
  c.VfidoDir.clear();
  c.FlowRemapFrom.clear();
  c.FlowRemapTo.clear();
  c.MinimumFiles = 0;
  c.MinimumBytes = 0;
  c.MinimumMail = 0;
  c.SendText = false;
  for (int i = 0; i < c.RedirectCount; ++i) c.Redirects[i] = TRedirect();
  c.RedirectCount = 0;
  std::function<void()> hook;
  {
    platform::TLockGuard lock(hookMutex);
    hook = sendListResetHook;
  }
  if (hook) hook();
}

void ResetReceive(TConfiguration& c) {
  c.PopServer.clear();
  c.PopUserName.clear();
  c.PopPassword.clear();
  c.InboundDir.clear();
  c.SaveEmailDir.clear();
  c.EmailArrived.clear();
}

int32_t Number(std::string_view line) { return ParseNumber(ExtractWord(line, 2)); }

std::string RestOfLine(std::string_view line) { return TrimLeadingBlanks(SkipWords(line, 1)); }

// The second word as a folder: no final backslash (a drive root keeps its
// own), upper case.
std::string FolderWord(std::string_view line) {
  return UpperCase(StripTrailingBackslash(ExtractWord(line, 2)));
}

std::string Quoted(std::string_view line) {
  const std::size_t open = line.find('"');
  if (open == std::string_view::npos) return std::string(line);
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return std::string(line.substr(open + 1));
  return std::string(line.substr(open + 1, close - open - 1));
}

// Keys of both sides come first; a key of the other side is ignored.
bool ApplyCommonKey(TConfiguration& c, const std::string& key, std::string_view line) {
  if (key == "AUTODIAL") c.AutoDial = static_cast<uint8_t>(Number(line));
  else if (key == "CONNECTTIME") c.ConnectTime = static_cast<uint16_t>(Number(line));
  else if (key == "BUSYTRIES") c.BusyTries = static_cast<uint8_t>(Number(line));
  else if (key == "BUSYPAUSE") c.BusyPause = static_cast<uint16_t>(Number(line));
  else if (key == "CONNECTTXT") c.ConnectText = Cut(Quoted(line), 30);
  else if (key == "NETTIMEOUT") c.NetTimeout = static_cast<uint16_t>(Number(line));
  else if (key == "LOGSIZE") {
    // The product keeps its low 16 bits: LOGSIZE above 65 does not fit.
    c.LogSize = static_cast<uint16_t>(static_cast<uint32_t>(Number(line)) * 1000u);
    SetLogSizeLimit(c.LogSize);
  } else {
    return false;
  }
  return true;
}

void ApplyReceiveKey(TConfiguration& c, const std::string& key, std::string_view line) {
  if (key == "POPSERVER") c.PopServer = Cut(ExtractWord(line, 2), 128);
  else if (key == "POPUSERNAME") c.PopUserName = Cut(ExtractWord(line, 2), 79);
  else if (key == "POPPASSWORD") c.PopPassword = Cut(ExtractWord(line, 2), 79);
  else if (key == "INBOUND") c.InboundDir = Cut(files::ExpandFileName(FolderWord(line)) + "\\", 79);
  else if (key == "SAVEEMAIL") c.SaveEmailDir = Cut(files::ExpandFileName(FolderWord(line)) + "\\", 79);
  else if (key == "EMAILARRIVED") c.EmailArrived = Cut(files::ExpandFileName(FolderWord(line)), 79);
}

void ApplySendKey(TConfiguration& c, const std::string& key, std::string_view line) {
  if (key == "FROM") c.FromName = Cut(RestOfLine(line), 79);
  else if (key == "FROMEMAIL") c.FromEmail = Cut(ExtractWord(line, 2), 128);
  else if (key == "SUBJECT") c.Subject = Cut(RestOfLine(line), 128);
  else if (key == "HOST") c.Host = Cut(ExtractWord(line, 2), 79);
  else if (key == "DISABLECHECK") c.DisableCheck = true;
  else if (key == "OURZONE") c.OurZone = static_cast<uint16_t>(StrToInt(ExtractWord(line, 2)));
  else if (key == "OUTBOUND") c.OutboundDir = Cut(FolderWord(line), 79);
  else if (key == "DISABLEBUSYFILES") c.UseBusyFiles = false;
  else if (key == "NETMAIL") c.NetmailDir = Cut(FolderWord(line) + "\\", 79);
  else if (key == "VFIDO") c.VfidoDir = Cut(FolderWord(line) + "\\", 79);
  else if (key == "FLOWREMAP") {
    c.FlowRemapFrom = Cut(UpperCase(ExtractWord(line, 2)), 79);
    c.FlowRemapTo = Cut(UpperCase(ExtractWord(line, 3)), 79);
  } else if (key == "MINIMUMFILES") c.MinimumFiles = static_cast<uint16_t>(Number(line));
  else if (key == "MINIMUMBYTES") c.MinimumBytes = Number(line);
  else if (key == "MINIMUMMAIL") c.MinimumMail = Number(line);
  else if (key == "SENDTXT") c.SendText = true;
  else if (key == "SENDPKT") c.SendText = false;
  else if (key == "REDIRECT") AddRedirect(line);
}

bool CheckSend(const TConfiguration& c) {
  if (c.OutboundDir.empty() && c.NetmailDir.empty() && c.VfidoDir.empty()) {
    Report("** No Outbound, Netmail or VFIDO directory specified");
    return false;
  }
  if (c.Host.empty()) {
    Report("** No Hostname defined");
    return false;
  }
  return true;
}

bool CheckReceive(const TConfiguration& c) {
  if (c.PopServer.empty()) Report("** No POPserver defined");
  else if (c.PopUserName.empty()) Report("** No POPusername defined");
  else if (c.PopPassword.empty()) Report("** No POPpassword defined");
  else return true;
  return false;
}

}  // namespace

void SetSendListResetHook(std::function<void()> hook) {
  platform::TLockGuard lock(hookMutex);
  sendListResetHook = std::move(hook);
}

bool ReadConfiguration(bool sendSide) {
  platform::TLockGuard lock(readingMutex);
  TConfiguration& c = Configuration;

  files::SetWorkingFolder(files::ProgramDir());
  ResetCommon(c);
  if (sendSide) {
    ResetSend(c);
    SendLogOpen = false;
  } else {
    ResetReceive(c);
    ReceiveLogOpen = false;
  }

  // A name without a folder lies in the program folder, now the working one.
  const std::string path = files::ExpandFileName(ConfigFileName);
  {
    files::TTextReader reader;
    bool readable = !files::DirectoryExists(path) && reader.Open(path);
    std::string line;
    while (readable && reader.ReadLine(line, 255)) {
      if (line.empty() || line[0] == ';') continue;
      if (const std::size_t eq = line.find('='); eq != std::string::npos) line[eq] = ' ';
      const std::string key = UpperCase(ExtractWord(line, 1));
      if (ApplyCommonKey(c, key, line)) continue;
      if (sendSide) ApplySendKey(c, key, line);
      else ApplyReceiveKey(c, key, line);
    }
    // A read that fails part-way counts as an unreadable file: the side is
    // left at its defaults rather than half read.
    if (readable && reader.Failed()) {
      readable = false;
      ResetCommon(c);
      if (sendSide) ResetSend(c);
      else ResetReceive(c);
    }
    if (!readable) {
      Report("-- Error reading configuration " + ConfigFileName);
      return false;
    }
  }

  if (sendSide) return CheckSend(c);
  ReadFilters();
  return CheckReceive(c);
}
