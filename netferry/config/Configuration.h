// The settings of NETFERRY.INI, read afresh for one side at every command,
// with the redirect table (REDIRECT lines) and the filter lists (the filter
// file) that belong to the record.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netferry/core/Side.h"

// Held while a field of both sides (below) is read or written: a reading
// on one thread publishes them in one step while a task or a dial on
// another reads them.
class TCommonFieldsLock {
 public:
  TCommonFieldsLock();
  ~TCommonFieldsLock();
  TCommonFieldsLock(const TCommonFieldsLock&) = delete;
  TCommonFieldsLock& operator=(const TCommonFieldsLock&) = delete;
};

// A field of both sides: every read and write takes the common lock, so a
// reader never sees half a text nor a value between two readings' steps.
// Copies like a plain value so the record stays a plain record.
template <typename T>
class TCommonField {
 public:
  TCommonField(T value = T()) : value_(std::move(value)) {}
  TCommonField(const TCommonField& other) : value_(static_cast<T>(other)) {}
  TCommonField& operator=(const TCommonField& other) { return *this = static_cast<T>(other); }
  TCommonField& operator=(T value) {
    TCommonFieldsLock lock;
    value_ = std::move(value);
    return *this;
  }
  operator T() const {
    TCommonFieldsLock lock;
    return value_;
  }
  // For a holder of TCommonFieldsLock only.
  const T& Locked() const { return value_; }
  T& Locked() { return value_; }

 private:
  T value_;
};

struct TRedirect {
  std::string Address;  // canonical zone:net/node.point, at most 30
  std::string Email;    // at most 128
  std::string Name;     // at most 79
  bool SendText = false;
};

constexpr int MaxRedirects = 500;

struct TFilterList {
  explicit TFilterList(int limit) : Limit(limit) {}
  int Limit;
  uint8_t Count = 0;
  std::array<std::string, 50> Entries;  // 1-based use: Entries[i - 1]
  void Clear() { Count = 0; }
};

// How a side reaches its server: in plain text, by upgrading the plain
// dialogue (SMTP STARTTLS, POP3 STLS), or in TLS from the first byte.
// Invalid marks a value the reader did not understand; the check reports it.
enum class TTlsMode : uint8_t { None, Upgrade, Implicit, Invalid };

// How a side logs in (SMTPAUTH, POPAUTH). Auto (SMTP): PLAIN when offered,
// else LOGIN; User (POP3): USER and PASS; the others: that SASL mechanism
// only. Invalid marks a value the reader did not understand.
enum class TAuthMechanism : uint8_t { Auto, User, Plain, Login, XOAuth2, OAuthBearer, Invalid };
// The mechanisms that log in with an OAuth 2.0 access token.
constexpr bool IsBearer(TAuthMechanism m) { return m == TAuthMechanism::XOAuth2 || m == TAuthMechanism::OAuthBearer; }

// The OAuth 2.0 client of both sides and of --authorize (the OAUTH keys).
struct TOAuthSettings {
  std::string DeviceUrl, TokenUrl;  // https addresses of the provider's endpoints
  std::string ClientId;
  // The client secret, or a command that prints it (at most one is set).
  std::string ClientSecret, ClientSecretCmd;
  std::string Scope;      // as the provider names its scopes, blank-separated
  std::string TokenFile;  // full path; OAUTH.TOK in the program folder unless set
};

struct TConfiguration {
  // both sides: each reading sets them, while the other side's task or a
  // dial may be reading them
  TCommonField<uint8_t> AutoDial{0};
  TCommonField<uint16_t> ConnectTime{60};
  TCommonField<uint8_t> BusyTries{3};
  TCommonField<uint16_t> BusyPause{30};
  TCommonField<std::string> ConnectText{"Connected to "};
  // Lowered by the automatic shutdown while network waits read it.
  TCommonField<uint16_t> NetTimeout{90};
  TCommonField<uint16_t> LogSize{0};
  // Set by HoldNetTimeout: no later reading changes NetTimeout.
  TCommonField<bool> NetTimeoutHeld{false};
  TCommonField<std::string> TlsCaFile;  // extra authorities, a PEM file; empty for none
  TCommonField<TOAuthSettings> OAuth;
  // receive side
  std::string PopServer, PopUserName, PopPassword;
  TAuthMechanism PopAuth = TAuthMechanism::User;
  // A command line whose first line of output is the password or token,
  // run afresh at every get; empty: POPPASSWORD.
  std::string PopPasswordCmd;
  // 0: the service "pop3" of the services file; -1: not a port (reported).
  int32_t PopPort = 0;
  TTlsMode PopTls = TTlsMode::None;
  std::string InboundDir, SaveEmailDir, EmailArrived;
  bool FilterAll = false;
  TFilterList XMailerFilters{25}, FromFilters{50}, ToFilters{25}, SubjectFilters{50};
  // send side
  std::string FromName, FromEmail, Subject, Host;
  int32_t SmtpPort = 0;  // as PopPort, for the service "smtp"
  TTlsMode SmtpTls = TTlsMode::None;
  std::string SmtpUser, SmtpPassword;  // AUTH after the last EHLO when SmtpUser is set
  TAuthMechanism SmtpAuth = TAuthMechanism::Auto;
  std::string SmtpPasswordCmd;  // as PopPasswordCmd, for every send
  bool DisableCheck = false;
  uint16_t OurZone = 0;
  std::string OutboundDir;
  bool UseBusyFiles = true;
  // Minutes after which any busy file counts as left by a crash (0: never);
  // -1 when the BUSYSTALE line held no such number.
  int32_t BusyStale = 720;
  std::string NetmailDir, VfidoDir;
  std::string FlowRemapFrom, FlowRemapTo;
  uint16_t MinimumFiles = 0;
  int32_t MinimumBytes = 0;
  int32_t MinimumMail = 0;
  bool SendText = false;
  std::array<TRedirect, MaxRedirects> Redirects;  // 1-based use: Redirects[n - 1]
  uint16_t RedirectCount = 0;
};

// The record the main window holds and the tasks read.
extern TConfiguration Configuration;
// "NETFERRY.INI" at start; /CFG: may set another name (at most 79).
extern std::string ConfigFileName;

// Sets NetTimeout for the rest of the program's life: the shutdown's short
// time-out wins over any reading that still runs or comes after it.
void HoldNetTimeout(uint16_t Seconds);

// Reads the file for the send side (true) or the receive side (false).
// Throws EConvertError for an OURZONE value that is not a whole number.
bool ReadConfiguration(TSide Side);

// Reads only the keys of both sides (for --authorize, which needs no side):
// false when the file cannot be read.
bool ReadCommonConfiguration();

// The side logs in with a token of the token file: a bearer mechanism
// (XOAUTH2, OAUTHBEARER), no password command, and OAUTHTOKENURL set.
bool UsesTokenFile(const TConfiguration& c, TSide Side);
// The first fault of the OAuth keys as its "** " line, "" when there is
// none; DeviceGrant: also what --authorize needs (the device endpoint).
std::string OAuthSettingsFault(const TOAuthSettings& OAuth, bool DeviceGrant);

// Every key of the settings file, with the side whose reading takes it.
enum class TKeySide { Both, Send, Receive };
struct TConfigurationKey {
  std::string_view Name;
  TKeySide Side;
};
std::vector<TConfigurationKey> ConfigurationKeys();

// A failed whole-number conversion: "'TEXT' is not a valid integer value".
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A strict whole number: an optional sign and decimal digits in the signed
// 32-bit range, nothing else; otherwise throws EConvertError.
int32_t StrToInt(std::string_view text);
