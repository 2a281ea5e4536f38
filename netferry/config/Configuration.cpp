#include "netferry/config/Configuration.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "netferry/config/Filters.h"
#include "netferry/config/Redirects.h"
#include "netferry/core/Activity.h"
#include "netferry/core/Helpers.h"
#include "platform/files/Files.h"
#include "platform/runtime/Secrets.h"
#include "platform/threads/Mutex.h"

namespace files = platform::files;

namespace {

// One reading at a time: the polling task and the window's thread may both
// ask for one.
platform::TMutex readingMutex;

platform::TMutex commonFieldsMutex;

void Report(std::string_view line) { WriteActivity(TSide::Send, line); }

// The token file lies in the program folder, the working one while a
// reading runs.
TOAuthSettings DefaultOAuth() {
  TOAuthSettings oauth;
  oauth.TokenFile = files::ExpandFileName("OAUTH.TOK");
  return oauth;
}

// The fields of both sides as one reading finds them; they reach the record
// in one step at the reading's end, so no reader meets the defaults a
// reading starts from, nor a text half written.
struct TCommonSettings {
  uint8_t AutoDial = 0;
  uint16_t ConnectTime = 60;
  uint8_t BusyTries = 3;
  uint16_t BusyPause = 30;
  std::string ConnectText = "Connected to ";
  uint16_t NetTimeout = 90;
  uint16_t LogSize = 0;
  std::string TlsCaFile;
  TOAuthSettings OAuth = DefaultOAuth();
};

void PublishCommon(TConfiguration& c, const TCommonSettings& s) {
  {
    TCommonFieldsLock lock;
    c.AutoDial.Locked() = s.AutoDial;
    c.ConnectTime.Locked() = s.ConnectTime;
    c.BusyTries.Locked() = s.BusyTries;
    c.BusyPause.Locked() = s.BusyPause;
    c.ConnectText.Locked() = s.ConnectText;
    if (!c.NetTimeoutHeld.Locked()) c.NetTimeout.Locked() = s.NetTimeout;
    c.LogSize.Locked() = s.LogSize;
    c.TlsCaFile.Locked() = s.TlsCaFile;
    c.OAuth.Locked() = s.OAuth;
  }
  SetLogSizeLimit(s.LogSize);
}

void ResetSend(TConfiguration& c) {
  c.FromName.clear();
  c.FromEmail.clear();
  c.Subject.clear();
  c.Host.clear();
  c.SmtpPort = 0;
  c.SmtpTls = TTlsMode::None;
  c.SmtpUser.clear();
  c.SmtpPassword.clear();
  c.SmtpAuth = TAuthMechanism::Auto;
  c.SmtpPasswordCmd.clear();
  c.DisableCheck = false;
  c.OurZone = 0;
  c.OutboundDir.clear();
  c.UseBusyFiles = true;
  c.BusyStale = 720;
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
}

void ResetReceive(TConfiguration& c) {
  c.PopServer.clear();
  c.PopUserName.clear();
  c.PopPassword.clear();
  c.PopAuth = TAuthMechanism::User;
  c.PopPasswordCmd.clear();
  c.PopPort = 0;
  c.PopTls = TTlsMode::None;
  c.InboundDir.clear();
  c.SaveEmailDir.clear();
  c.EmailArrived.clear();
}

int32_t Number(std::string_view line) { return ParseNumber(ExtractWord(line, 2)); }

// A password of the settings; from the moment one is in memory no core
// dump may hold it.
std::string Password(std::string_view line) {
  std::string password = Cut(ExtractWord(line, 2), 79);
  if (!password.empty()) platform::KeepSecretsOutOfDumps();
  return password;
}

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

// The second word as a whole number from low to 65535 and nothing else;
// -1 for any other text.
int32_t Whole16(std::string_view line, int32_t low) {
  const std::string word = ExtractWord(line, 2);
  if (word.empty() || word.size() > 5) return -1;
  int32_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value >= low && value <= 65535 ? value : -1;
}

// A port number, 1 to 65535 and nothing else, so that a mistyped port stops
// the side instead of reaching another service.
int32_t Port(std::string_view line) { return Whole16(line, 1); }

// NO, YES or the side's upgrade word (STARTTLS, STLS), in any case. Anything
// else is Invalid: a misspelt TLS setting must never fall back to plain text.
TTlsMode TlsMode(std::string_view line, std::string_view upgrade) {
  const std::string word = UpperCase(ExtractWord(line, 2));
  if (word == "NO") return TTlsMode::None;
  if (word == "YES") return TTlsMode::Implicit;
  if (word == upgrade) return TTlsMode::Upgrade;
  return TTlsMode::Invalid;
}

// The mechanism word of SMTPAUTH or POPAUTH, in any case; Invalid for a
// word that is not among the side's values, so that a misspelt value never
// falls back to another way of logging in.
TAuthMechanism AuthMechanism(std::string_view line, std::initializer_list<TAuthMechanism> allowed) {
  static constexpr std::pair<std::string_view, TAuthMechanism> Words[] = {
      {"AUTO", TAuthMechanism::Auto},       {"USER", TAuthMechanism::User},
      {"PLAIN", TAuthMechanism::Plain},     {"LOGIN", TAuthMechanism::Login},
      {"XOAUTH2", TAuthMechanism::XOAuth2}, {"OAUTHBEARER", TAuthMechanism::OAuthBearer},
  };
  const std::string word = UpperCase(ExtractWord(line, 2));
  for (const auto& [name, mechanism] : Words)
    if (word == name && std::find(allowed.begin(), allowed.end(), mechanism) != allowed.end()) return mechanism;
  return TAuthMechanism::Invalid;
}

// A command line after its key, as written: the first "=" of the line is
// kept when it belongs to the command (KEY helper --user=fido) and dropped
// only when it separates key and value (KEY=helper). Not cut to the words'
// 132 characters: a command may fill the whole line.
std::string CommandValue(std::string_view raw) {
  std::size_t at = raw.find_first_not_of(' ');
  if (at == std::string_view::npos) return {};
  at = raw.find_first_of(" =", at);
  if (at == std::string_view::npos) return {};
  at = raw.find_first_not_of(' ', at);
  if (at != std::string_view::npos && raw[at] == '=' && raw.find('=') == at) at = raw.find_first_not_of(' ', at + 1);
  return at == std::string_view::npos ? std::string() : std::string(raw.substr(at));
}

// Apply takes the line with its first "=" made a blank, or, for a Raw key,
// the line as written.
using TApply = void (*)(TConfiguration& c, std::string_view line);
struct TKeyRow {
  std::string_view Name;
  TKeySide Side;
  TApply Apply;
  bool Raw = false;
};

// The keys of both sides, read into the reading's own copy.
using TApplyCommon = void (*)(TCommonSettings& c, std::string_view line);
struct TCommonKeyRow {
  std::string_view Name;
  TApplyCommon Apply;
  bool Raw = false;
};

// The first word of a value as written (an address or a secret may hold
// "="), at most 255 characters.
std::string RawWord(std::string_view raw) {
  const std::string value = CommandValue(raw);
  return Cut(value.substr(0, value.find(' ')), 255);
}
constexpr TCommonKeyRow CommonKeyTable[] = {
    {"AUTODIAL", [](TCommonSettings& c, std::string_view l) { c.AutoDial = static_cast<uint8_t>(Number(l)); }},
    {"CONNECTTIME", [](TCommonSettings& c, std::string_view l) { c.ConnectTime = static_cast<uint16_t>(Number(l)); }},
    {"BUSYTRIES", [](TCommonSettings& c, std::string_view l) { c.BusyTries = static_cast<uint8_t>(Number(l)); }},
    {"BUSYPAUSE", [](TCommonSettings& c, std::string_view l) { c.BusyPause = static_cast<uint16_t>(Number(l)); }},
    {"CONNECTTXT", [](TCommonSettings& c, std::string_view l) { c.ConnectText = Cut(Quoted(l), 30); }},
    {"NETTIMEOUT", [](TCommonSettings& c, std::string_view l) { c.NetTimeout = static_cast<uint16_t>(Number(l)); }},
    // The product keeps its low 16 bits: LOGSIZE above 65 does not fit.
    {"LOGSIZE",
     [](TCommonSettings& c, std::string_view l) {
       c.LogSize = static_cast<uint16_t>(static_cast<uint32_t>(Number(l)) * 1000u);
     }},
    {"TLSCAFILE",
     [](TCommonSettings& c, std::string_view l) {
       const std::string word = ExtractWord(l, 2);
       c.TlsCaFile = word.empty() ? std::string() : Cut(files::ExpandFileName(word), 255);
     }},
    {"OAUTHDEVICEURL", [](TCommonSettings& c, std::string_view l) { c.OAuth.DeviceUrl = RawWord(l); }, true},
    {"OAUTHTOKENURL", [](TCommonSettings& c, std::string_view l) { c.OAuth.TokenUrl = RawWord(l); }, true},
    {"OAUTHCLIENTID", [](TCommonSettings& c, std::string_view l) { c.OAuth.ClientId = RawWord(l); }, true},
    {"OAUTHCLIENTSECRET",
     [](TCommonSettings& c, std::string_view l) {
       c.OAuth.ClientSecret = RawWord(l);
       if (!c.OAuth.ClientSecret.empty()) platform::KeepSecretsOutOfDumps();
     },
     true},
    {"OAUTHCLIENTSECRETCMD", [](TCommonSettings& c, std::string_view l) { c.OAuth.ClientSecretCmd = CommandValue(l); },
     true},
    {"OAUTHSCOPE", [](TCommonSettings& c, std::string_view l) { c.OAuth.Scope = Cut(CommandValue(l), 255); }, true},
    {"OAUTHTOKENFILE",
     [](TCommonSettings& c, std::string_view l) {
       const std::string word = RawWord(l);
       if (!word.empty()) c.OAuth.TokenFile = Cut(files::ExpandFileName(word), 255);
     },
     true},
};

// The rest of the reader's vocabulary. A key of the other side is ignored.
constexpr TKeyRow KeyTable[] = {
    {"POPSERVER", TKeySide::Receive, [](TConfiguration& c, std::string_view l) { c.PopServer = Cut(ExtractWord(l, 2), 128); }},
    {"POPUSERNAME", TKeySide::Receive, [](TConfiguration& c, std::string_view l) { c.PopUserName = Cut(ExtractWord(l, 2), 79); }},
    {"POPPASSWORD", TKeySide::Receive, [](TConfiguration& c, std::string_view l) { c.PopPassword = Password(l); }},
    {"POPAUTH", TKeySide::Receive,
     [](TConfiguration& c, std::string_view l) {
       c.PopAuth = AuthMechanism(
           l, {TAuthMechanism::User, TAuthMechanism::Plain, TAuthMechanism::XOAuth2, TAuthMechanism::OAuthBearer});
     }},
    {"POPPASSWORDCMD", TKeySide::Receive, [](TConfiguration& c, std::string_view l) { c.PopPasswordCmd = CommandValue(l); },
     true},
    {"POPPORT", TKeySide::Receive, [](TConfiguration& c, std::string_view l) { c.PopPort = Port(l); }},
    {"POPTLS", TKeySide::Receive, [](TConfiguration& c, std::string_view l) { c.PopTls = TlsMode(l, "STLS"); }},
    {"INBOUND", TKeySide::Receive,
     [](TConfiguration& c, std::string_view l) { c.InboundDir = Cut(files::ExpandFileName(FolderWord(l)) + "\\", 79); }},
    {"SAVEEMAIL", TKeySide::Receive,
     [](TConfiguration& c, std::string_view l) { c.SaveEmailDir = Cut(files::ExpandFileName(FolderWord(l)) + "\\", 79); }},
    {"EMAILARRIVED", TKeySide::Receive,
     [](TConfiguration& c, std::string_view l) { c.EmailArrived = Cut(files::ExpandFileName(FolderWord(l)), 79); }},
    {"FROM", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.FromName = Cut(RestOfLine(l), 79); }},
    {"FROMEMAIL", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.FromEmail = Cut(ExtractWord(l, 2), 128); }},
    {"SUBJECT", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.Subject = Cut(RestOfLine(l), 128); }},
    {"HOST", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.Host = Cut(ExtractWord(l, 2), 79); }},
    {"SMTPPORT", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.SmtpPort = Port(l); }},
    {"SMTPTLS", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.SmtpTls = TlsMode(l, "STARTTLS"); }},
    {"SMTPUSER", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.SmtpUser = Cut(ExtractWord(l, 2), 79); }},
    {"SMTPPASSWORD", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.SmtpPassword = Password(l); }},
    {"SMTPAUTH", TKeySide::Send,
     [](TConfiguration& c, std::string_view l) {
       c.SmtpAuth = AuthMechanism(l, {TAuthMechanism::Auto, TAuthMechanism::Plain, TAuthMechanism::Login,
                                      TAuthMechanism::XOAuth2, TAuthMechanism::OAuthBearer});
     }},
    {"SMTPPASSWORDCMD", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.SmtpPasswordCmd = CommandValue(l); },
     true},
    {"DISABLECHECK", TKeySide::Send, [](TConfiguration& c, std::string_view) { c.DisableCheck = true; }},
    {"OURZONE", TKeySide::Send,
     [](TConfiguration& c, std::string_view l) { c.OurZone = static_cast<uint16_t>(StrToInt(ExtractWord(l, 2))); }},
    {"OUTBOUND", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.OutboundDir = Cut(FolderWord(l), 79); }},
    {"DISABLEBUSYFILES", TKeySide::Send, [](TConfiguration& c, std::string_view) { c.UseBusyFiles = false; }},
    // A mistyped age must not take a live mailer's busy file.
    {"BUSYSTALE", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.BusyStale = Whole16(l, 0); }},
    {"NETMAIL", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.NetmailDir = Cut(FolderWord(l) + "\\", 79); }},
    {"VFIDO", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.VfidoDir = Cut(FolderWord(l) + "\\", 79); }},
    {"FLOWREMAP", TKeySide::Send,
     [](TConfiguration& c, std::string_view l) {
       c.FlowRemapFrom = Cut(UpperCase(ExtractWord(l, 2)), 79);
       c.FlowRemapTo = Cut(UpperCase(ExtractWord(l, 3)), 79);
     }},
    {"MINIMUMFILES", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.MinimumFiles = static_cast<uint16_t>(Number(l)); }},
    {"MINIMUMBYTES", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.MinimumBytes = Number(l); }},
    {"MINIMUMMAIL", TKeySide::Send, [](TConfiguration& c, std::string_view l) { c.MinimumMail = Number(l); }},
    {"SENDTXT", TKeySide::Send, [](TConfiguration& c, std::string_view) { c.SendText = true; }},
    {"SENDPKT", TKeySide::Send, [](TConfiguration& c, std::string_view) { c.SendText = false; }},
    {"REDIRECT", TKeySide::Send, [](TConfiguration&, std::string_view l) { AddRedirect(l); }},
};

// Which: the side whose keys are taken besides those of both sides (Both:
// none besides).
void ApplyKey(TConfiguration& c, TCommonSettings& common, TKeySide which, const std::string& key,
              std::string_view line, std::string_view raw) {
  for (const TCommonKeyRow& row : CommonKeyTable)
    if (row.Name == key) {
      row.Apply(common, row.Raw ? raw : line);
      return;
    }
  for (const TKeyRow& row : KeyTable)
    if (row.Name == key) {
      if (row.Side == which) row.Apply(c, row.Raw ? raw : line);
      return;
    }
}

// The port and TLS keys of a side, and the authorities file when TLS is
// asked for: one error line for the first fault.
bool CheckTls(int32_t port, std::string_view portKey, TTlsMode mode, std::string_view modeError,
              const TConfiguration& c) {
  if (port < 0) Report("** " + std::string(portKey) + " must be a port number from 1 to 65535");
  else if (mode == TTlsMode::Invalid) Report(modeError);
  else if (const std::string ca = c.TlsCaFile; mode != TTlsMode::None && !ca.empty() && !files::FileExists(ca))
    Report(Cut("** TLSCAFILE not found: " + ca, 132));
  else return true;
  return false;
}

// A password from the file or from a command, never both: which one is
// meant would be a guess.
bool CheckSecret(const std::string& password, const std::string& command, std::string_view side,
                 std::string_view missing) {
  const std::string key(side);
  if (!password.empty() && !command.empty())
    Report("** " + key + "PASSWORD and " + key + "PASSWORDCMD: set only one");
  else if (password.empty() && command.empty()) Report(missing);
  else return true;
  return false;
}

// A side's token from the token file: a password beside it would leave
// unclear which secret is meant.
bool CheckTokenFile(const std::string& password, std::string_view side, const TOAuthSettings& oauth) {
  if (!password.empty()) Report("** " + std::string(side) + "PASSWORD and OAUTHTOKENURL: set only one");
  else if (const std::string fault = OAuthSettingsFault(oauth, false); !fault.empty()) Report(fault);
  else return true;
  return false;
}

// A log-in goes only over TLS, so that the password never crosses the
// network in the clear.
bool CheckSmtpLogin(const TConfiguration& c) {
  if (c.SmtpAuth == TAuthMechanism::Invalid) Report("** SMTPAUTH must be AUTO, PLAIN, LOGIN, XOAUTH2 or OAUTHBEARER");
  else if (c.SmtpUser.empty() && c.SmtpAuth != TAuthMechanism::Auto) Report("** SMTPAUTH needs SMTPUSER");
  else if (c.SmtpUser.empty() && !c.SmtpPasswordCmd.empty()) Report("** SMTPPASSWORDCMD needs SMTPUSER");
  else if (c.SmtpUser.empty()) return true;
  else if (c.SmtpTls == TTlsMode::None) Report("** SMTPUSER needs SMTPTLS STARTTLS or YES");
  else if (UsesTokenFile(c, TSide::Send)) return CheckTokenFile(c.SmtpPassword, "SMTP", c.OAuth);
  else return CheckSecret(c.SmtpPassword, c.SmtpPasswordCmd, "SMTP", "** No SMTPpassword defined");
  return false;
}

// A SASL log-in sends its secret in one piece that a listener could
// replay: only over TLS, as SMTPUSER.
bool CheckPopLogin(const TConfiguration& c) {
  if (c.PopAuth == TAuthMechanism::Invalid) Report("** POPAUTH must be USER, PLAIN, XOAUTH2 or OAUTHBEARER");
  else if (c.PopAuth != TAuthMechanism::User && c.PopTls == TTlsMode::None) Report("** POPAUTH needs POPTLS STLS or YES");
  else return true;
  return false;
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
  if (c.BusyStale < 0) {
    Report("** BUSYSTALE must be a number of minutes from 0 to 65535");
    return false;
  }
  return CheckTls(c.SmtpPort, "SMTPPORT", c.SmtpTls, "** SMTPTLS must be NO, STARTTLS or YES", c) &&
         CheckSmtpLogin(c);
}

bool CheckReceive(const TConfiguration& c) {
  if (c.PopServer.empty()) Report("** No POPserver defined");
  else if (c.PopUserName.empty()) Report("** No POPusername defined");
  else if (UsesTokenFile(c, TSide::Receive) ? CheckTokenFile(c.PopPassword, "POP", c.OAuth)
                                             : CheckSecret(c.PopPassword, c.PopPasswordCmd, "POP", "** No POPpassword defined"))
    return CheckTls(c.PopPort, "POPPORT", c.PopTls, "** POPTLS must be NO, STLS or YES", c) && CheckPopLogin(c);
  return false;
}

}  // namespace

TCommonFieldsLock::TCommonFieldsLock() { commonFieldsMutex.Lock(); }
TCommonFieldsLock::~TCommonFieldsLock() { commonFieldsMutex.Unlock(); }

void HoldNetTimeout(uint16_t Seconds) {
  TCommonFieldsLock lock;
  Configuration.NetTimeout.Locked() = Seconds;
  Configuration.NetTimeoutHeld.Locked() = true;
}

std::vector<TConfigurationKey> ConfigurationKeys() {
  std::vector<TConfigurationKey> keys;
  for (const TCommonKeyRow& row : CommonKeyTable) keys.push_back({row.Name, TKeySide::Both});
  for (const TKeyRow& row : KeyTable) keys.push_back({row.Name, row.Side});
  return keys;
}

namespace {

// One reading of the file: the keys of both sides and those of Which.
// False when the file cannot be read whole.
bool ReadFile(TConfiguration& c, TKeySide Which) {
  files::SetWorkingFolder(files::ProgramDir());
  TCommonSettings common;
  // A name without a folder lies in the program folder, now the working one.
  const std::string path = files::ExpandFileName(ConfigFileName);
  try {
    files::TTextReader reader;
    bool readable = !files::DirectoryExists(path) && reader.Open(path);
    std::string line;
    while (readable && reader.ReadLine(line, 255)) {
      if (line.empty() || line[0] == ';') continue;
      const std::string raw = line;
      if (const std::size_t eq = line.find('='); eq != std::string::npos) line[eq] = ' ';
      ApplyKey(c, common, Which, UpperCase(ExtractWord(line, 1)), line, raw);
    }
    // A read that fails part-way counts as an unreadable file: the side is
    // left at its defaults rather than half read.
    if (readable && reader.Failed()) {
      readable = false;
      common = TCommonSettings();
      if (Which == TKeySide::Send) ResetSend(c);
      else if (Which == TKeySide::Receive) ResetReceive(c);
    }
    PublishCommon(c, common);
    return readable;
  } catch (...) {
    // A value that stops the reading (OURZONE) leaves what was read so far.
    PublishCommon(c, common);
    throw;
  }
}

}  // namespace

bool UsesTokenFile(const TConfiguration& c, TSide Side) {
  const bool send = Side == TSide::Send;
  return IsBearer(send ? c.SmtpAuth : c.PopAuth) && (send ? c.SmtpPasswordCmd : c.PopPasswordCmd).empty() &&
         !static_cast<TOAuthSettings>(c.OAuth).TokenUrl.empty();
}

std::string OAuthSettingsFault(const TOAuthSettings& OAuth, bool DeviceGrant) {
  const auto https = [](const std::string& url) { return UpperCase(url.substr(0, 8)) == "HTTPS://" && url.size() > 8; };
  if (DeviceGrant && OAuth.DeviceUrl.empty()) return "** No OAUTHDEVICEURL defined";
  if (DeviceGrant && !https(OAuth.DeviceUrl)) return "** OAUTHDEVICEURL must be an https address";
  if (OAuth.TokenUrl.empty()) return "** No OAUTHTOKENURL defined";
  if (!https(OAuth.TokenUrl)) return "** OAUTHTOKENURL must be an https address";
  if (OAuth.ClientId.empty()) return "** No OAUTHCLIENTID defined";
  if (!OAuth.ClientSecret.empty() && !OAuth.ClientSecretCmd.empty())
    return "** OAUTHCLIENTSECRET and OAUTHCLIENTSECRETCMD: set only one";
  return {};
}

bool ReadCommonConfiguration() {
  platform::TLockGuard lock(readingMutex);
  return ReadFile(Configuration, TKeySide::Both);
}

bool ReadConfiguration(TSide Side) {
  const bool sendSide = Side == TSide::Send;
  platform::TLockGuard lock(readingMutex);
  TConfiguration& c = Configuration;

  if (sendSide) {
    ResetSend(c);
    SendLogOpen = false;
  } else {
    ResetReceive(c);
    ReceiveLogOpen = false;
  }
  if (!ReadFile(c, sendSide ? TKeySide::Send : TKeySide::Receive)) {
    Report("-- Error reading configuration " + ConfigFileName);
    return false;
  }

  if (sendSide) return CheckSend(c);
  ReadFilters();
  return CheckReceive(c);
}
