/*
 * Checks how an NETFERRY.INI text turns into the global Configuration and which messages a refused
 * text leaves in the activity memos. Each test writes the file into a temporary program folder,
 * runs a reading for the send side, the receive side or the keys of both, and compares fields,
 * memo lines and the returned result. Configuration, ConfigFileName, the log flags and the log
 * size limit are process-wide, so the fixture or the test itself has to put them back. Larger
 * tests are tables of rows run through one loop, and the failure text names the row. The last
 * tests cover a reading stopped by an exception and readings from several threads.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "netferry/config/Configuration.h"
#include "netferry/core/Activity.h"
#include "platform/files/Files.h"
#include "platform/forms/Memo.h"
#include "tests/core/TempFolder.h"

using platform::forms::TMemo;

namespace {

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// itself holds. The number is therefore a few too high, by the same amount at each call, and only
// the comparison of two calls means something. It is 0 when the folder cannot be opened.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    // Comes after the count, so the folder's own descriptor is part of it each time and does not
    // stay open to disturb the next call.
    closedir(dir);
  }
  return count;
}

// Gives a test its own program folder, default settings and two memos that stand in for the
// activity windows. The readings work on globals, so tests of this fixture cannot run side by side
// in one process.
class ConfigFile : public ::testing::Test {
 protected:
  // The members already exist here, so the memos can be bound by address. The defaults are set
  // again although TearDown does it too, because tests outside this fixture may have used the same
  // globals.
  void SetUp() override {
    Configuration = TConfiguration();
    ConfigFileName = "NETFERRY.INI";
    BindActivityMemos(&sendMemo, &getMemo);
  }
  // Runs before the members are destroyed. The memos must be unbound here, or the activity code
  // would keep pointers to memos that are gone. A reading hands LOGSIZE on to the activity log, so
  // the limit also goes back to 0, which means none.
  void TearDown() override {
    platform::files::ClearFaults();
    BindActivityMemos(nullptr, nullptr);
    SetLogSizeLimit(0);
    Configuration = TConfiguration();
    ConfigFileName = "NETFERRY.INI";
  }

  // Replaces the file and reads it for one side, true meaning send. It does not reset
  // Configuration first: a test that needs clean fields assigns a new TConfiguration itself, and
  // the tests about leftovers depend on the old values still being there.
  bool Read(bool sendSide, const std::string& ini) {
    folder.Write("NETFERRY.INI", ini);
    return ReadConfiguration(SideOf(sendSide));
  }

  // Declared first, so it is destroyed last and the files outlive both memos.
  TTempFolder folder;
  TMemo sendMemo{"SendActivity"};
  TMemo getMemo{"GetActivity"};
};

// Turns a number into text, so that one table can compare numeric and text fields alike. The
// argument is unsigned, so a byte field prints as its number and not as a character.
std::string U(unsigned value) { return std::to_string(value); }
// Returns a copy, so the accessors of the table can pick a member from it without holding on to
// Configuration.
TOAuthSettings OAuthOf(const TConfiguration& c) { return c.OAuth; }

}  // namespace

// Feeds the reader a single key at a time and looks at the one field it should reach. Keys of the
// other side are in the table too and must leave their field at its default.
TEST_F(ConfigFile, EveryKeyTakesItsValue) {
  using C = TConfiguration;
  // The field is fetched by a function and compared as text, so a row can name any member, or join
  // two of them as the FLOWREMAP rows do.
  struct Case {
    bool sendSide;
    std::string line;
    std::function<std::string(const C&)> field;
    std::string expected;
  };
  // Paths are treated key by key. INBOUND in becomes this folder + "/IN\", in capitals and with a
  // closing backslash. TLSCAFILE certs/ca.pem is also placed in this folder but keeps its case,
  // and an absolute path stays as it is. OUTBOUND out stays "OUT" without a folder and loses a
  // closing backslash, except for a bare root such as "C:\".
  const std::string dir = folder.Path();
  // Several numbers wrap to the width of their field: AUTODIAL 300 gives 300 - 256 = 44 and
  // OURZONE 70000 gives 70000 - 65536 = 4464. LOGSIZE is multiplied by 1000 first, so 66 gives
  // 66000 - 65536 = 464 and -1 gives 65536 - 1000 = 64536. MINIMUMMAIL one above the 32-bit limit
  // gives 0 instead. In a plain text key the first "=" counts as a blank: FROM Joe=Bloggs gives
  // "Joe Bloggs", while FROM=Joe=Bloggs keeps its second "=".
  const Case cases[] = {
      {true, "AUTODIAL 3", [](const C& c) { return U(c.AutoDial); }, "3"},
      {false, "AUTODIAL 300", [](const C& c) { return U(c.AutoDial); }, "44"},
      {true, "AUTODIAL two", [](const C& c) { return U(c.AutoDial); }, "0"},
      {true, "CONNECTTIME=120", [](const C& c) { return U(c.ConnectTime); }, "120"},
      {false, "BUSYTRIES 5", [](const C& c) { return U(c.BusyTries); }, "5"},
      {true, "BUSYPAUSE 45s", [](const C& c) { return U(c.BusyPause); }, "45"},
      {true, "CONNECTTXT \"Verbunden mit \" trailing", [](const C& c) { return c.ConnectText; }, "Verbunden mit "},
      {true, "CONNECTTXT=\"Open end ", [](const C& c) { return c.ConnectText; }, "Open end "},
      {true, "CONNECTTXT Plain", [](const C& c) { return c.ConnectText; }, "CONNECTTXT Plain"},
      {true, "CONNECTTXT=Plain", [](const C& c) { return c.ConnectText; }, "CONNECTTXT Plain"},
      {true, "CONNECTTXT \"" + std::string(40, 'c') + "\"", [](const C& c) { return c.ConnectText; }, std::string(30, 'c')},
      {true, "NETTIMEOUT 30", [](const C& c) { return U(c.NetTimeout); }, "30"},
      {true, "LOGSIZE 50", [](const C& c) { return U(c.LogSize); }, "50000"},
      {false, "LOGSIZE 65", [](const C& c) { return U(c.LogSize); }, "65000"},
      {true, "LOGSIZE 66", [](const C& c) { return U(c.LogSize); }, "464"},
      {true, "LOGSIZE -1", [](const C& c) { return U(c.LogSize); }, "64536"},
      {false, "POPSERVER pop.example.org extra", [](const C& c) { return c.PopServer; }, "pop.example.org"},
      {false, "POPSERVER " + std::string(100, 'p'), [](const C& c) { return c.PopServer; }, std::string(80, 'p')},
      {false, "POPUSERNAME Joe", [](const C& c) { return c.PopUserName; }, "Joe"},
      {false, "POPPASSWORD Se=cret", [](const C& c) { return c.PopPassword; }, "Se"},  // the first "=" is a blank
      {false, "POPPASSWORD=Se=cret", [](const C& c) { return c.PopPassword; }, "Se=cret"},
      {false, "INBOUND in", [](const C& c) { return c.InboundDir; }, dir + "/IN\\"},
      {false, "INBOUND in\\", [](const C& c) { return c.InboundDir; }, dir + "/IN\\"},
      {false, "SAVEEMAIL mail", [](const C& c) { return c.SaveEmailDir; }, dir + "/MAIL\\"},
      {false, "EMAILARRIVED arrived.flg", [](const C& c) { return c.EmailArrived; }, dir + "/ARRIVED.FLG"},
      {true, "FROM Joe  Q. Bloggs ", [](const C& c) { return c.FromName; }, "Joe  Q. Bloggs "},
      {true, "FROM=Joe=Bloggs", [](const C& c) { return c.FromName; }, "Joe=Bloggs"},
      {true, "FROM Joe=Bloggs", [](const C& c) { return c.FromName; }, "Joe Bloggs"},
      {true, "FROMEMAIL joe@example.org other@example.org", [](const C& c) { return c.FromEmail; }, "joe@example.org"},
      {true, "SUBJECT=Files = here", [](const C& c) { return c.Subject; }, "Files = here"},
      {true, "SUBJECT " + std::string(150, 's'), [](const C& c) { return c.Subject; }, std::string(124, 's')},
      {true, "HOST mail.example.org", [](const C& c) { return c.Host; }, "mail.example.org"},
      {true, "host Mail.Example.Org", [](const C& c) { return c.Host; }, "Mail.Example.Org"},
      {true, "   HOST indented", [](const C& c) { return c.Host; }, "indented"},
      {true, "HOST\ttabbed", [](const C& c) { return c.Host; }, ""},
      {true, ";HOST commented", [](const C& c) { return c.Host; }, ""},
      {true, "HOST " + std::string(100, 'h'), [](const C& c) { return c.Host; }, std::string(79, 'h')},
      {true, "HOST first\nHOST second", [](const C& c) { return c.Host; }, "second"},
      {true, "DISABLECHECK", [](const C& c) { return U(c.DisableCheck); }, "1"},
      {true, "DISABLECHECK off", [](const C& c) { return U(c.DisableCheck); }, "1"},
      {true, "OURZONE 2", [](const C& c) { return U(c.OurZone); }, "2"},
      {true, "OURZONE=70000", [](const C& c) { return U(c.OurZone); }, "4464"},
      {true, "OUTBOUND c:\\bt\\out\\", [](const C& c) { return c.OutboundDir; }, "C:\\BT\\OUT"},
      {true, "OUTBOUND out", [](const C& c) { return c.OutboundDir; }, "OUT"},
      {true, "OUTBOUND c:\\", [](const C& c) { return c.OutboundDir; }, "C:\\"},
      {true, "DISABLEBUSYFILES no", [](const C& c) { return U(c.UseBusyFiles); }, "0"},
      {true, "NETMAIL c:\\fd\\mail", [](const C& c) { return c.NetmailDir; }, "C:\\FD\\MAIL\\"},
      {true, "NETMAIL c:\\fd\\mail\\", [](const C& c) { return c.NetmailDir; }, "C:\\FD\\MAIL\\"},
      {true, "NETMAIL c:\\", [](const C& c) { return c.NetmailDir; }, "C:\\\\"},
      {true, "VFIDO /srv/vfido/", [](const C& c) { return c.VfidoDir; }, "/SRV/VFIDO\\"},
      {true, "FLOWREMAP c:\\old\\ d:\\new", [](const C& c) { return c.FlowRemapFrom + "|" + c.FlowRemapTo; },
       "C:\\OLD\\|D:\\NEW"},
      {true, "FLOWREMAP c:\\old", [](const C& c) { return c.FlowRemapFrom + "|" + c.FlowRemapTo; }, "C:\\OLD|"},
      {true, "MINIMUMFILES 70000", [](const C& c) { return U(c.MinimumFiles); }, "4464"},
      {true, "MINIMUMBYTES -5", [](const C& c) { return std::to_string(c.MinimumBytes); }, "-5"},
      {true, "MINIMUMMAIL 2147483647", [](const C& c) { return std::to_string(c.MinimumMail); }, "2147483647"},
      {true, "MINIMUMMAIL 2147483648", [](const C& c) { return std::to_string(c.MinimumMail); }, "0"},
      {true, "SENDTXT", [](const C& c) { return U(c.SendText); }, "1"},
      {true, "SENDTXT\nSENDPKT", [](const C& c) { return U(c.SendText); }, "0"},
      {true, "SMTPPORT 587", [](const C& c) { return std::to_string(c.SmtpPort); }, "587"},
      {true, "HOST h", [](const C& c) { return std::to_string(c.BusyStale); }, "720"},
      {true, "BUSYSTALE 0", [](const C& c) { return std::to_string(c.BusyStale); }, "0"},
      {true, "BUSYSTALE=65535", [](const C& c) { return std::to_string(c.BusyStale); }, "65535"},
      {true, "SMTPPORT=65535", [](const C& c) { return std::to_string(c.SmtpPort); }, "65535"},
      {false, "POPPORT 995", [](const C& c) { return std::to_string(c.PopPort); }, "995"},
      {false, "POPPORT 00110", [](const C& c) { return std::to_string(c.PopPort); }, "110"},
      {true, "SMTPTLS starttls", [](const C& c) { return U(static_cast<unsigned>(c.SmtpTls)); }, "1"},
      {true, "SMTPTLS YES", [](const C& c) { return U(static_cast<unsigned>(c.SmtpTls)); }, "2"},
      {true, "SMTPTLS No", [](const C& c) { return U(static_cast<unsigned>(c.SmtpTls)); }, "0"},
      {false, "POPTLS stls", [](const C& c) { return U(static_cast<unsigned>(c.PopTls)); }, "1"},
      {false, "POPTLS yes", [](const C& c) { return U(static_cast<unsigned>(c.PopTls)); }, "2"},
      {true, "SMTPUSER fido@example.org more", [](const C& c) { return c.SmtpUser; }, "fido@example.org"},
      {true, "SMTPPASSWORD=p=w", [](const C& c) { return c.SmtpPassword; }, "p=w"},
      {true, "SMTPUSER " + std::string(100, 'u'), [](const C& c) { return c.SmtpUser; }, std::string(79, 'u')},
      {true, "SMTPAUTH xoauth2", [](const C& c) { return U(static_cast<unsigned>(c.SmtpAuth)); }, "4"},
      {true, "SMTPAUTH OAUTHBEARER", [](const C& c) { return U(static_cast<unsigned>(c.SmtpAuth)); }, "5"},
      {true, "SMTPAUTH Login", [](const C& c) { return U(static_cast<unsigned>(c.SmtpAuth)); }, "3"},
      {true, "SMTPAUTH USER", [](const C& c) { return U(static_cast<unsigned>(c.SmtpAuth)); }, "6"},
      {true, "SMTPAUTH", [](const C& c) { return U(static_cast<unsigned>(c.SmtpAuth)); }, "6"},
      {false, "POPAUTH plain", [](const C& c) { return U(static_cast<unsigned>(c.PopAuth)); }, "2"},
      {false, "POPAUTH AUTO", [](const C& c) { return U(static_cast<unsigned>(c.PopAuth)); }, "6"},
      {false, "POPAUTH LOGIN", [](const C& c) { return U(static_cast<unsigned>(c.PopAuth)); }, "6"},
      // A command keeps its blanks, its "=" and its length past the words' 132.
      {true, "SMTPPASSWORDCMD oauth2-helper --account=fido  --scope x",
       [](const C& c) { return c.SmtpPasswordCmd; }, "oauth2-helper --account=fido  --scope x"},
      {true, "SMTPPASSWORDCMD=cat \"$CREDENTIALS_DIRECTORY/smtp\"", [](const C& c) { return c.SmtpPasswordCmd; },
       "cat \"$CREDENTIALS_DIRECTORY/smtp\""},
      {true, "SMTPPASSWORDCMD = pass show a=b", [](const C& c) { return c.SmtpPasswordCmd; }, "pass show a=b"},
      {false, "POPPASSWORDCMD echo " + std::string(200, 't'), [](const C& c) { return c.PopPasswordCmd; },
       "echo " + std::string(200, 't')},
      {false, "SMTPPASSWORDCMD echo x", [](const C& c) { return c.SmtpPasswordCmd; }, ""},
      {true, "TLSCAFILE certs/ca.pem", [](const C& c) { return c.TlsCaFile; }, dir + "/certs/ca.pem"},
      {false, "TLSCAFILE /etc/ca.pem", [](const C& c) { return c.TlsCaFile; }, "/etc/ca.pem"},
      {true, "TLSCAFILE", [](const C& c) { return c.TlsCaFile; }, ""},
      // The OAuth keys, of both sides: an address or a secret keeps every
      // "=" it holds, the scope its blanks; the token file lies in the
      // program folder unless set.
      {true, "OAUTHTOKENURL https://login.example/t/oauth2/token?tenant=a=b", [](const C& c) { return OAuthOf(c).TokenUrl; },
       "https://login.example/t/oauth2/token?tenant=a=b"},
      {false, "OAUTHDEVICEURL=https://oauth.example/device/code", [](const C& c) { return OAuthOf(c).DeviceUrl; },
       "https://oauth.example/device/code"},
      {false, "OAUTHCLIENTID 1234-abc.apps.example", [](const C& c) { return OAuthOf(c).ClientId; }, "1234-abc.apps.example"},
      {true, "OAUTHCLIENTSECRET GOCS=x=", [](const C& c) { return OAuthOf(c).ClientSecret; }, "GOCS=x="},
      {true, "OAUTHCLIENTSECRETCMD pass show oauth/client", [](const C& c) { return OAuthOf(c).ClientSecretCmd; },
       "pass show oauth/client"},
      {false, "OAUTHSCOPE offline_access https://mail.example/SMTP.Send", [](const C& c) { return OAuthOf(c).Scope; },
       "offline_access https://mail.example/SMTP.Send"},
      {true, "OAUTHTOKENFILE keys/fido.tok", [](const C& c) { return OAuthOf(c).TokenFile; }, dir + "/keys/fido.tok"},
      {false, "TLSCAFILE", [](const C& c) { return OAuthOf(c).TokenFile; }, dir + "/OAUTH.TOK"},
      // Keys of the other side are ignored.
      {false, "SMTPTLS YES", [](const C& c) { return U(static_cast<unsigned>(c.SmtpTls)); }, "0"},
      {true, "POPPORT 995", [](const C& c) { return std::to_string(c.PopPort); }, "0"},
      {true, "POPSERVER pop", [](const C& c) { return c.PopServer; }, ""},
      {false, "HOST smtp", [](const C& c) { return c.Host; }, ""},
      {false, "OURZONE not-read-on-this-side", [](const C& c) { return U(c.OurZone); }, "0"},
  };
  for (const Case& c : cases) {
    // A reading resets only its own side, so without this a value from an earlier row could still
    // stand in a field of the other side and decide the comparison.
    Configuration = TConfiguration();
    // The result is ignored on purpose: a single key never meets the required settings of a side,
    // so the reading reports failure, yet the value must have been stored. The CR before the LF
    // must not end up in a value, which the rows with a trailing blank would show.
    Read(c.sendSide, c.line + "\r\n");
    EXPECT_EQ(c.field(Configuration), c.expected) << (c.sendSide ? "send: " : "receive: ") << c.line;
  }
}

// Checks which settings a side cannot do without, and that one reading reports only the first one
// missing. Messages of the receive side go to the send memo as well.
TEST_F(ConfigFile, RequiredSettingsAreCheckedOnTheSendMemo) {
  struct Case {
    bool sendSide;
    std::string ini;
    bool result;
    std::vector<std::string> messages;
  };
  // The order of the checks shows where several settings are missing. An empty send file names the
  // directory and not the host, so the directory is looked at first. The receive side asks for
  // server, user name and password in that order. Any one of OUTBOUND, NETMAIL and VFIDO is
  // enough. The fourth row also shows that the host read by the rows before it does not count.
  const Case cases[] = {
      {true, "HOST h\nNETMAIL c:\\fd\\mail\n", true, {}},
      {true, "HOST h\nOUTBOUND out\n", true, {}},
      {true, "HOST h\nVFIDO v\n", true, {}},
      {true, "NETMAIL n\nOUTBOUND o\n", false, {"** No Hostname defined"}},
      {true, "HOST h\n", false, {"** No Outbound, Netmail or VFIDO directory specified"}},
      {true, "", false, {"** No Outbound, Netmail or VFIDO directory specified"}},
      {false, "", false, {"** No POPserver defined"}},
      {false, "POPSERVER p\n", false, {"** No POPusername defined"}},
      {false, "POPSERVER p\nPOPUSERNAME u\n", false, {"** No POPpassword defined"}},
      {false, "POPSERVER p\nPOPUSERNAME u\nPOPPASSWORD s\n", true, {}},
      {false, "HOST h\nNETMAIL n\nPOPPASSWORD s\n", false, {"** No POPserver defined"}},
  };
  for (const Case& c : cases) {
    // Lines() is compared as a whole, so messages of the row before must be gone. Configuration is
    // left alone, as each reading resets its own side.
    sendMemo.Clear();
    EXPECT_EQ(Read(c.sendSide, c.ini), c.result) << c.ini;
    EXPECT_EQ(sendMemo.Lines(), c.messages) << c.ini;
    // Holds for receive rows too: nothing may appear on the memo of the side being read.
    EXPECT_EQ(getMemo.LineCount(), 0u);
  }
}

// A port or TLS value the reader does not understand stops the side, as
// does a log-in that would go in the clear: none of them may fall back to
// a plain or unexpected connection.
TEST_F(ConfigFile, PortTlsAndLoginValuesOutsideTheirRangeStopTheSide) {
  // messages is the full expected content of the send memo: empty for an accepted file, and one
  // line for a refused one, even where several keys are at fault.
  struct Case {
    bool sendSide;
    std::string ini;
    bool result;
    std::vector<std::string> messages;
  };
  // A lone header line is enough for the accepted rows, since the reading only asks whether the
  // file is there. It does not look for a usable certificate.
  folder.Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  // These keys satisfy the required settings of the send side, so the keys a row adds are what
  // decides its result.
  const std::string send = "HOST h\nNETMAIL n\n";
  // The same base for the receive side. It already holds a password, so rows that take the
  // password from elsewhere spell out their keys instead; with this base they would run into the
  // "set only one" message.
  const std::string get = "POPSERVER p\nPOPUSERNAME u\nPOPPASSWORD s\n";
  const std::string badSmtpPort = "** SMTPPORT must be a port number from 1 to 65535";
  const std::string badPopPort = "** POPPORT must be a port number from 1 to 65535";
  const std::string badSmtpTls = "** SMTPTLS must be NO, STARTTLS or YES";
  // Zero is a valid number of minutes here, unlike a port, where 0 is refused. A key without a
  // value is an error in both cases and does not mean the default.
  const std::string badBusyStale = "** BUSYSTALE must be a number of minutes from 0 to 65535";
  const std::string badPopTls = "** POPTLS must be NO, STLS or YES";
  // The least a token file log-in needs: an https address and a client. Rows that lack one of the
  // two write their keys out.
  const std::string oauth = "OAUTHTOKENURL https://t.example/token\nOAUTHCLIENTID netferry\n";
  // The sides differ in what they allow without TLS. Sending refuses any SMTPUSER then, while
  // receiving accepts the USER log-in and refuses only the other mechanisms. For a bearer
  // mechanism the source of the secret is chosen in this order: a password command wins over the
  // token file, a fixed password next to OAUTHTOKENURL is a conflict, and the token file is used
  // when neither is set. PLAIN never uses the token file, so the last row lacks a password.
  const Case cases[] = {
      {true, send + "SMTPPORT 587\nSMTPTLS STARTTLS\nSMTPUSER u\nSMTPPASSWORD p\n", true, {}},
      {true, send + "SMTPTLS YES\nTLSCAFILE ca.pem\n", true, {}},
      {true, send + "SMTPPORT 0\n", false, {badSmtpPort}},
      {true, send + "SMTPPORT 65536\n", false, {badSmtpPort}},
      {true, send + "SMTPPORT 58x\n", false, {badSmtpPort}},
      {true, send + "SMTPPORT -25\n", false, {badSmtpPort}},
      {true, send + "SMTPPORT\n", false, {badSmtpPort}},
      {true, send + "BUSYSTALE 65536\n", false, {badBusyStale}},
      {true, send + "BUSYSTALE -1\n", false, {badBusyStale}},
      {true, send + "BUSYSTALE 12h\n", false, {badBusyStale}},
      {true, send + "BUSYSTALE\n", false, {badBusyStale}},
      {true, send + "SMTPTLS STARTLS\n", false, {badSmtpTls}},
      {true, send + "SMTPTLS STLS\n", false, {badSmtpTls}},
      {true, send + "SMTPTLS\n", false, {badSmtpTls}},
      {true, send + "SMTPUSER u\nSMTPPASSWORD p\n", false, {"** SMTPUSER needs SMTPTLS STARTTLS or YES"}},
      {true, send + "SMTPUSER u\nSMTPTLS NO\nSMTPPASSWORD p\n", false, {"** SMTPUSER needs SMTPTLS STARTTLS or YES"}},
      {true, send + "SMTPUSER u\nSMTPTLS YES\n", false, {"** No SMTPpassword defined"}},
      {true, send + "SMTPPASSWORD p\n", true, {}},  // no user: no log-in, nothing to protect
      {true, send + "SMTPTLS YES\nTLSCAFILE missing.pem\n", false,
       {"** TLSCAFILE not found: " + folder.Path() + "/missing.pem"}},
      {true, send + "TLSCAFILE missing.pem\n", true, {}},  // not used without TLS
      // The required keys come first.
      {true, "NETMAIL n\nSMTPPORT 0\n", false, {"** No Hostname defined"}},
      {false, get + "POPPORT 995\nPOPTLS YES\n", true, {}},
      {false, get + "POPTLS stls\nTLSCAFILE ca.pem\n", true, {}},
      {false, get + "POPPORT 99999\n", false, {badPopPort}},
      {false, get + "POPPORT pop3s\n", false, {badPopPort}},
      {false, get + "POPTLS STARTTLS\n", false, {badPopTls}},
      {false, get + "POPTLS YES\nTLSCAFILE missing.pem\n", false,
       {"** TLSCAFILE not found: " + folder.Path() + "/missing.pem"}},
      {false, "POPSERVER p\nPOPPORT 0\n", false, {"** No POPusername defined"}},
      // The log-in keys: a mechanism, a password from a command, never both
      // sources, never a SASL log-in in the clear.
      {true, send + "SMTPTLS STARTTLS\nSMTPUSER u\nSMTPAUTH XOAUTH2\nSMTPPASSWORDCMD helper\n", true, {}},
      {true, send + "SMTPTLS YES\nSMTPUSER u\nSMTPPASSWORDCMD helper\n", true, {}},
      {true, send + "SMTPTLS YES\nSMTPUSER u\nSMTPPASSWORD p\nSMTPPASSWORDCMD helper\n", false,
       {"** SMTPPASSWORD and SMTPPASSWORDCMD: set only one"}},
      {true, send + "SMTPTLS YES\nSMTPUSER u\nSMTPAUTH CRAM-MD5\nSMTPPASSWORD p\n", false,
       {"** SMTPAUTH must be AUTO, PLAIN, LOGIN, XOAUTH2 or OAUTHBEARER"}},
      {true, send + "SMTPTLS YES\nSMTPAUTH PLAIN\n", false, {"** SMTPAUTH needs SMTPUSER"}},
      {true, send + "SMTPTLS YES\nSMTPPASSWORDCMD helper\n", false, {"** SMTPPASSWORDCMD needs SMTPUSER"}},
      {true, send + "SMTPUSER u\nSMTPPASSWORDCMD helper\n", false, {"** SMTPUSER needs SMTPTLS STARTTLS or YES"}},
      {true, send + "SMTPAUTH AUTO\n", true, {}},
      {false, "POPSERVER p\nPOPUSERNAME u\nPOPPASSWORDCMD helper\n", true, {}},
      {false, get + "POPPASSWORDCMD helper\n", false, {"** POPPASSWORD and POPPASSWORDCMD: set only one"}},
      {false, get + "POPAUTH XOAUTH2\n", false, {"** POPAUTH needs POPTLS STLS or YES"}},
      {false, get + "POPAUTH USER\n", true, {}},
      {false, get + "POPAUTH OAUTHBEARER\nPOPTLS STLS\n", true, {}},
      {false, get + "POPAUTH PLAIN\nPOPTLS YES\n", true, {}},
      {false, get + "POPAUTH LOGIN\nPOPTLS YES\n", false, {"** POPAUTH must be USER, PLAIN, XOAUTH2 or OAUTHBEARER"}},
      // A bearer log-in without a password command takes its token from
      // the token file once OAUTHTOKENURL is set, and needs the client.
      {true, send + "SMTPTLS YES\nSMTPUSER u\nSMTPAUTH XOAUTH2\n" + oauth, true, {}},
      {false, "POPSERVER p\nPOPUSERNAME u\nPOPTLS YES\nPOPAUTH OAUTHBEARER\n" + oauth, true, {}},
      {true, send + "SMTPTLS YES\nSMTPUSER u\nSMTPAUTH XOAUTH2\nSMTPPASSWORD p\n" + oauth, false,
       {"** SMTPPASSWORD and OAUTHTOKENURL: set only one"}},
      {false, get + "POPTLS YES\nPOPAUTH XOAUTH2\n" + oauth, false, {"** POPPASSWORD and OAUTHTOKENURL: set only one"}},
      {true, send + "SMTPTLS YES\nSMTPUSER u\nSMTPAUTH OAUTHBEARER\nOAUTHTOKENURL https://t.example/token\n", false,
       {"** No OAUTHCLIENTID defined"}},
      {true, send + "SMTPTLS YES\nSMTPUSER u\nSMTPAUTH XOAUTH2\nOAUTHTOKENURL http://t.example/token\nOAUTHCLIENTID c\n",
       false, {"** OAUTHTOKENURL must be an https address"}},
      {true, send + "SMTPTLS YES\nSMTPUSER u\nSMTPAUTH XOAUTH2\nOAUTHCLIENTSECRET s\nOAUTHCLIENTSECRETCMD c\n" + oauth,
       false, {"** OAUTHCLIENTSECRET and OAUTHCLIENTSECRETCMD: set only one"}},
      // A password command or a mechanism that takes a password keeps the
      // side off the token file.
      {true, send + "SMTPTLS YES\nSMTPUSER u\nSMTPAUTH XOAUTH2\nSMTPPASSWORDCMD helper\n" + oauth, true, {}},
      {true, send + "SMTPTLS YES\nSMTPUSER u\nSMTPAUTH PLAIN\n" + oauth, false, {"** No SMTPpassword defined"}},
  };
  for (const Case& c : cases) {
    sendMemo.Clear();
    EXPECT_EQ(Read(c.sendSide, c.ini), c.result) << c.ini;
    EXPECT_EQ(sendMemo.Lines(), c.messages) << c.ini;
    EXPECT_EQ(getMemo.LineCount(), 0u);
  }
}

// A file that cannot be read must fail the reading with a single error line, and must not leave
// the settings of an earlier reading in force.
TEST_F(ConfigFile, UnreadableFileGivesTheErrorLineAndDefaults) {
  namespace files = platform::files;
  // make prepares the program folder of its row. The ASSERT macros inside it leave only that
  // function, so after a failed preparation the checks of the row still run.
  struct Case {
    const char* what;
    std::function<void(const TTempFolder&)> make;
  };
  // Something other than a regular file has to be turned away before it is read: opening a FIFO
  // for reading would normally block until a writer comes. The last two rows write a valid file,
  // so only the injected fault can make them fail.
  const Case cases[] = {
      {"missing", [](const TTempFolder&) {}},
      {"a folder", [](const TTempFolder& f) { ASSERT_EQ(mkdir((f / "NETFERRY.INI").c_str(), 0755), 0); }},
      {"dangling link", [](const TTempFolder& f) { ASSERT_EQ(symlink("/nonexistent/x", (f / "NETFERRY.INI").c_str()), 0); }},
      // A device would never end its first line.
      {"/dev/zero", [](const TTempFolder& f) { ASSERT_EQ(symlink("/dev/zero", (f / "NETFERRY.INI").c_str()), 0); }},
      {"a FIFO", [](const TTempFolder& f) { ASSERT_EQ(mkfifo((f / "NETFERRY.INI").c_str(), 0644), 0); }},
      {"open fails",
       [](const TTempFolder& f) {
         f.Write("NETFERRY.INI", "HOST h\nNETMAIL n\n");
         files::SetFault(f / "NETFERRY.INI", files::TFault::OpenFails);
       }},
      {"read fails",
       [](const TTempFolder& f) {
         f.Write("NETFERRY.INI", "HOST h\nNETMAIL n\n");
         files::SetFault(f / "NETFERRY.INI", files::TFault::ReadFails);
       }},
  };
  for (const Case& c : cases) {
    TTempFolder own;  // each case in a fresh program folder
    Configuration = TConfiguration();
    // These values differ from the defaults, so the checks below can tell a reset from a field
    // nobody touched. Host, ConnectTime and RedirectCount must go back to their defaults;
    // PopServer belongs to the receive side and must survive a send reading.
    Configuration.Host = "stale";
    Configuration.ConnectTime = 1;
    Configuration.RedirectCount = 3;
    Configuration.PopServer = "kept";
    sendMemo.Clear();
    c.make(own);
    EXPECT_FALSE(ReadConfiguration(TSide::Send)) << c.what;
    // Compares the whole memo, so no message about missing required settings may follow the error
    // line, although Host is empty by then.
    EXPECT_EQ(sendMemo.Lines(), std::vector<std::string>{"-- Error reading configuration NETFERRY.INI"}) << c.what;
    EXPECT_EQ(Configuration.Host, "") << c.what;
    EXPECT_EQ(Configuration.ConnectTime, 60) << c.what;
    EXPECT_EQ(Configuration.RedirectCount, 0) << c.what;
    EXPECT_EQ(Configuration.PopServer, "kept") << c.what;
    // Faults are kept outside the folder object, so they are dropped before the next row sets up
    // its own.
    files::ClearFaults();
  }
}

// The name of the file can be changed, and the folder it is looked for in does not depend on the
// working folder.
TEST_F(ConfigFile, OtherNameIsFoundInTheProgramFolderAndNamedInTheError) {
  // Written in small letters while the name below is in capitals: the file must be found
  // regardless of case.
  folder.Write("other.ini", "HOST h\nNETMAIL n\n");
  ConfigFileName = "OTHER.INI";
  // Moves away from the program folder, so a lookup relative to the working folder would miss the
  // file.
  ASSERT_TRUE(platform::files::SetWorkingFolder("/"));
  EXPECT_TRUE(ReadConfiguration(TSide::Send));
  EXPECT_EQ(Configuration.Host, "h");
  // The reading itself changes the working folder back to the program folder, which later relative
  // paths can count on.
  EXPECT_EQ(platform::files::WorkingFolder(), folder.Path());

  ConfigFileName = "MISSING.INI";
  EXPECT_FALSE(ReadConfiguration(TSide::Send));
  EXPECT_EQ(sendMemo.Lines().back(), "-- Error reading configuration MISSING.INI");
}

// --authorize reads the keys of both sides only, and reports nothing of a
// side's own settings.
TEST_F(ConfigFile, TheCommonReadingTakesTheKeysOfBothSidesOnly) {
  // HOST and POPSERVER each belong to one side and must be passed over, while NETTIMEOUT and the
  // OAuth keys belong to both. In the address the first "=" separates key and value and the second
  // stays part of the value.
  folder.Write("NETFERRY.INI", "HOST h\nPOPSERVER p\nNETTIMEOUT 7\nOAUTHCLIENTID id\nOAUTHTOKENURL=https://t/?a=b\n");
  ASSERT_TRUE(ReadCommonConfiguration());
  EXPECT_EQ(OAuthOf(Configuration).ClientId, "id");
  EXPECT_EQ(OAuthOf(Configuration).TokenUrl, "https://t/?a=b");
  EXPECT_EQ(Configuration.NetTimeout, 7);
  EXPECT_EQ(Configuration.Host, "");
  EXPECT_EQ(Configuration.PopServer, "");
  // A normal reading of either side would complain about missing settings here. The sum is 0 only
  // when both memos are empty.
  EXPECT_EQ(sendMemo.LineCount() + getMemo.LineCount(), 0u);
  ConfigFileName = "MISSING.INI";
  // A missing file is told by the result alone. The error line that ReadConfiguration writes does
  // not appear.
  EXPECT_FALSE(ReadCommonConfiguration());
  EXPECT_EQ(sendMemo.LineCount(), 0u);
}

// Odd line ends, overlong lines, NUL bytes, random bytes and a very large file must each end in a
// known result, with no value or table growing past its limit.
TEST_F(ConfigFile, BadInputGivesAStatedResult) {
  // The seed is fixed and the generator is defined by the standard, so each run reads the same
  // bytes and a failure can be repeated.
  std::mt19937 random(1234);
  std::string garbage;
  for (int i = 0; i < 64 * 1024; ++i) garbage += static_cast<char>(random() & 0xFF);
  std::string huge;
  // The comments put the useful keys far into the file. The 1000 redirects after them are twice
  // what the table takes, and HOST comes last to show that a full table does not stop the reading.
  for (int i = 0; i < 100000; ++i) huge += "; comment line number " + std::to_string(i) + "\r\n";
  for (int i = 0; i < 1000; ++i) huge += "REDIRECT 2:1/" + std::to_string(i) + " x@y\r\n";
  huge += "HOST last\r\nNETMAIL n\r\n";

  struct Case {
    const char* what;
    std::string ini;
    bool result;
    std::string host;
    int redirects;
  };
  // The strings with a NUL carry their length, 19 and 18 bytes, because the constructor would
  // otherwise stop at the NUL. Inside a value the NUL is kept as a character; in front of a key it
  // makes the key unknown, so the host is missing and the reading fails. In the long line "HOST "
  // and 995 letters make 1000 characters, of which 79 are stored.
  const Case cases[] = {
      {"CR-only line ends", "HOST h\rNETMAIL n\rREDIRECT 1:1/1 a@b\r", true, "h", 1},
      {"LF line ends", "HOST h\nNETMAIL n\n", true, "h", 0},
      {"no final line end", "NETMAIL n\nHOST h", true, "h", 0},
      {"1000-character line", "HOST " + std::string(995, 'x') + "\nNETMAIL n\n", true, std::string(79, 'x'), 0},
      {"long line then key", std::string(1000, ';') + "\nHOST after\nNETMAIL n\n", true, "after", 0},
      {"NUL inside a value", std::string("HOST a\0b\nNETMAIL n\n", 19), true, std::string("a\0b", 3), 0},
      {"NUL before a key", std::string("\0HOST a\nNETMAIL n\n", 18), false, "", 0},
      {"binary garbage, then keys", garbage + "\nHOST g\nNETMAIL n\n", true, "g", -1},
      {"huge file", huge, true, "last", 500},
      {"empty file", "", false, "", 0},
  };
  for (const Case& c : cases) {
    Configuration = TConfiguration();
    EXPECT_EQ(Read(true, c.ini), c.result) << c.what;
    EXPECT_EQ(Configuration.Host, c.host) << c.what;
    // -1 leaves the count open, because the random bytes are not examined for anything that reads
    // as a redirect. The upper limit below is still checked for that row.
    if (c.redirects >= 0) {
      EXPECT_EQ(Configuration.RedirectCount, c.redirects) << c.what;
    }
    EXPECT_LE(Configuration.RedirectCount, MaxRedirects) << c.what;
  }
}

// A redirect takes the zone and the text or packet switch as they stand where its line is, so the
// order of lines in the file matters.
TEST_F(ConfigFile, RedirectsTakeTheZoneAndSwitchInForce) {
  // The first redirect comes before any OURZONE and gets zone 0, the second gets 2 and the last
  // gets 3. The third names its zone itself. SENDTXT is in force for the third alone, as SENDPKT
  // follows it. The fourth has no mail address but still takes an entry.
  const std::string ini =
      "REDIRECT 1/1 a@x\n"
      "OURZONE 2\n"
      "REDIRECT 1/2 b@x\n"
      "SENDTXT\n"
      "REDIRECT=2:1/3 c@x Carol C\n"
      "SENDPKT\n"
      "REDIRECT 1/4\n"
      "OURZONE 3\n"
      "REDIRECT 1/5.5 e@x\n"
      "HOST h\nOUTBOUND o\n";
  ASSERT_TRUE(Read(true, ini));
  // Stops the test on a wrong count, because the checks below would then look at entries that were
  // not filled.
  ASSERT_EQ(Configuration.RedirectCount, 5);
  // Addresses are stored in full: a missing zone is filled in and a missing point becomes ".0", so
  // 1/1 gives 0:1/1.0 and 1/5.5 in zone 3 gives 3:1/5.5.
  const std::vector<std::string> addresses = {"0:1/1.0", "2:1/2.0", "2:1/3.0", "2:1/4.0", "3:1/5.5"};
  const std::vector<bool> sendText = {false, false, true, false, false};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Configuration.Redirects[i].Address, addresses[i]);
    EXPECT_EQ(Configuration.Redirects[i].SendText, sendText[i]) << i;
  }
  EXPECT_EQ(Configuration.Redirects[2].Name, "Carol C");
  EXPECT_EQ(Configuration.Redirects[3].Email, "");
  EXPECT_EQ(Configuration.OurZone, 3);

  // A new reading starts a new table, with the switch back at its default.
  ASSERT_TRUE(Read(true, "REDIRECT 2:9/9 z@x\nHOST h\nOUTBOUND o\n"));
  // One entry, not six: the five of the first reading no longer count.
  EXPECT_EQ(Configuration.RedirectCount, 1);
  EXPECT_EQ(Configuration.Redirects[0].Address, "2:9/9.0");
  EXPECT_FALSE(Configuration.Redirects[0].SendText);
}

// Both sides share one Configuration, and each reading may clear only the fields of its own side
// and the common ones.
TEST_F(ConfigFile, EachReadingResetsItsOwnSideOnly) {
  ASSERT_TRUE(Read(false, "POPSERVER p\nPOPUSERNAME u\nPOPPASSWORD s\nNETTIMEOUT 5\nINBOUND in\n"));
  ASSERT_TRUE(Read(true, "HOST h\nOUTBOUND o\nDISABLEBUSYFILES\nDISABLECHECK\nSENDTXT\nMINIMUMFILES 4\n"));
  EXPECT_EQ(Configuration.PopServer, "p");  // the receive side keeps its last reading
  EXPECT_EQ(Configuration.InboundDir, folder.Path() + "/IN\\");
  EXPECT_EQ(Configuration.NetTimeout, 90);  // common keys are read afresh by both
  EXPECT_FALSE(Configuration.UseBusyFiles);

  // Set by hand, as no log is opened here. A reading has to clear the flag of its side and leave
  // the other as it is.
  SendLogOpen = true;
  ReceiveLogOpen = true;
  ASSERT_TRUE(Read(true, "HOST h2\nNETMAIL n\n"));
  EXPECT_FALSE(SendLogOpen);
  EXPECT_TRUE(ReceiveLogOpen);
  // From here on the fields were set by the send reading before and are absent from the new file,
  // so each must be back at its default and not carry over.
  EXPECT_EQ(Configuration.OutboundDir, "");
  EXPECT_TRUE(Configuration.UseBusyFiles);
  EXPECT_FALSE(Configuration.DisableCheck);
  EXPECT_FALSE(Configuration.SendText);
  EXPECT_EQ(Configuration.MinimumFiles, 0);
  EXPECT_EQ(Configuration.Host, "h2");

  // Fails for want of a user name, but only after the side was reset and the new server stored. A
  // failed reading therefore does not bring the earlier settings back.
  ASSERT_FALSE(Read(false, "POPSERVER q\n"));
  EXPECT_FALSE(ReceiveLogOpen);
  // TearDown does not touch this flag, so a failed check above would otherwise leave it set for
  // later tests.
  ReceiveLogOpen = false;
  EXPECT_EQ(Configuration.PopServer, "q");
  EXPECT_EQ(Configuration.PopUserName, "");
  EXPECT_EQ(Configuration.InboundDir, "");
  EXPECT_EQ(Configuration.Host, "h2");
}

TEST_F(ConfigFile, LogSizeReachesTheActivityLog) {
  // LOGSIZE 1 means 1000 bytes, so this log is over the limit by a single byte.
  folder.Write("SEND.LOG", std::string(1001, 'o'));
  ASSERT_TRUE(Read(true, "LOGSIZE 1\nHOST h\nNETMAIL n\n"));
  OpenLog(TSide::Send);
  CloseLog(TSide::Send);
  // Opening the log must have dropped the old content. Searching for "ooo" ignores whatever the
  // log writes by itself on opening and closing.
  EXPECT_EQ(folder.Read("SEND.LOG").find("ooo"), std::string::npos);

  // Removing the key falls back to no limit.
  folder.Write("SEND.LOG", std::string(1001, 'o'));
  // Without the key the reading must set the limit back to none; if it left the limit alone, the
  // 1000 bytes of the reading before would still apply and the old text would be lost.
  ASSERT_TRUE(Read(true, "HOST h\nNETMAIL n\n"));
  OpenLog(TSide::Send);
  CloseLog(TSide::Send);
  // Only the first 1001 characters are compared, since the log may have added lines after them.
  EXPECT_EQ(folder.Read("SEND.LOG").substr(0, 1001), std::string(1001, 'o'));
}

// Unlike AUTODIAL, where a word gives 0, a bad OURZONE raises EConvertError out of
// ReadConfiguration. The test looks at what such an exit leaves behind: the settings, the open
// file and the lock.
TEST_F(ConfigFile, OurZoneThatIsNoNumberStopsTheReading) {
  struct Case {
    const char* line;
    const char* message;
  };
  // A value too large for an integer is refused like a word, while 70000 is a valid integer and
  // only wraps when it is stored.
  const Case cases[] = {
      {"OURZONE abc", "'abc' is not a valid integer value"},
      {"OURZONE", "'' is not a valid integer value"},
      {"OURZONE 2x", "'2x' is not a valid integer value"},
      {"OURZONE=99999999999", "'99999999999' is not a valid integer value"},
  };
  // One reading first, so descriptors the file layer keeps for itself exist.
  Read(true, "HOST h\n");
  const int descriptors = OpenDescriptors();
  for (const Case& c : cases) {
    try {
      Read(true, std::string(c.line) + "\nHOST after\nNETMAIL n\n");
      // Reached only when no exception came; the failure is recorded and the remaining rows still
      // run.
      ADD_FAILURE() << c.line << " was accepted";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The first reading stored "h", so an empty host shows two things: the reset had been done
    // before the exception, and the HOST line after the bad one was not reached.
    EXPECT_EQ(Configuration.Host, "") << "the reading stopped at " << c.line;
    EXPECT_EQ(OpenDescriptors(), descriptors) << "the file was closed";
  }
  // The reading's lock was released: the next one goes through.
  EXPECT_TRUE(Read(true, "OURZONE 2\nHOST h\nNETMAIL n\n"));
  EXPECT_EQ(Configuration.OurZone, 2);
}

// Runs the same reading in several threads at once. Readings that overlapped in the shared
// redirect table would lose entries, add some twice or mix their order.
TEST_F(ConfigFile, ReadingsFromTwoThreadsDoNotMix) {
  std::string ini = "HOST h\nNETMAIL n\n";
  for (int i = 1; i <= 200; ++i) ini += "REDIRECT 2:1/" + std::to_string(i) + " x@y\n";
  // Written once, before the threads start. They call ReadConfiguration directly, since Read would
  // rewrite the file while another thread is reading it.
  folder.Write("NETFERRY.INI", ini);
  std::vector<std::thread> readers;
  // Atomic because all the threads count into it.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // Four threads with 20 readings each give 80 readings, enough to make them meet.
      for (int i = 0; i < 20; ++i)
        if (!ReadConfiguration(TSide::Send)) ++failures;
    });
  // Joining comes before the checks, which read Configuration without a lock.
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(Configuration.RedirectCount, 200);
  // Entry i must hold node i + 1, as the file lists them: entry 0 is 2:1/1.0 and entry 199 is
  // 2:1/200.0.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Configuration.Redirects[i].Address, "2:1/" + std::to_string(i + 1) + ".0");
}
