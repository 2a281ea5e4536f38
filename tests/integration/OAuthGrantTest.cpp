// `netferry --authorize` and the sessions that use its tokens, run as a
// sysop would: the device authorization grant against the tests' OAuth 2.0
// server over TLS, then a send over XOAUTH2 and a get over OAUTHBEARER
// against aiosmtpd and Dovecot, which take only the tokens that server
// issued; the refresh at a session's start, a rotated refresh token, both
// sides refreshing at once, a refused refresh, and a token endpoint that
// stalls or answers junk. Real clock: only bounds are asserted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/fixtures/Program.h"
#include "tests/fixtures/TempDir.h"
#include "tests/integration/Texts.h"
#include "tests/peers/OAuthServer.h"
#include "tests/peers/Peers.h"
#include "tests/peers/TlsPeers.h"

namespace {

using TLines = std::vector<std::string>;
using peers::TOAuthOptions;
using peers::TOAuthServer;
using peers::TServerCert;

TLines Lines(const std::string& text) {
  TLines lines;
  for (std::size_t from = 0, lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
    lines.push_back(text.substr(from, lf - from));
  return lines;
}

// No control character but the line ends: nothing a server sent reaches
// the output raw.
bool Clean(const std::string& text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f; });
}

// The milliseconds since the poll before, as the server noted them.
int Gap(const std::string& request) { return std::stoi(request.substr(request.rfind(' ') + 1)); }

int Count(const TLines& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Index of the first line holding part; lines.size() when none does.
std::size_t Where(const TLines& lines, const std::string& part) {
  return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return Holds(l, part); }) -
         lines.begin();
}

const std::string Scope = "offline_access https://mail.example/SMTP.Send https://mail.example/POP.AccessAsUser.All";

class OAuthGrant : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Ca().Ready()) << Ca().Log(); }
  static const peers::TTestCa& Ca() { return peers::TTestCa::Get(); }

  // The keys of the grant, then the test's own lines.
  void Settings(const TOAuthServer& oauth, const std::string& more, int netTimeout = 10,
                const std::string& clientId = "netferry-test") {
    folder.Write("NETFERRY.INI", "OAUTHDEVICEURL " + oauth.DeviceUrl() + "\r\nOAUTHTOKENURL " + oauth.TokenUrl() +
                                     "\r\nOAUTHCLIENTID " + clientId + "\r\nOAUTHSCOPE " + Scope + "\r\nTLSCAFILE " +
                                     Ca().CaFile() + "\r\nNETTIMEOUT " + std::to_string(netTimeout) + "\r\n" + more);
  }
  // A mail server over TLS (STARTTLS for SMTP, the pop3s port for POP3)
  // that takes the tokens the OAuth server issued, for "gate" or "user".
  template <typename TOptions>
  static TOptions TakingIssued(const TOAuthServer& oauth) {
    TOptions options;
    options.CertFile = Ca().CertFile(TServerCert::Loopback);
    options.KeyFile = Ca().KeyFile();
    if constexpr (std::is_same_v<TOptions, peers::TSmtpOptions>) options.User = "gate";
    options.TokenFile = oauth.IssuedFile();
    return options;
  }
  // The send side over XOAUTH2 with no password command: the token file's.
  std::string SendLines(uint16_t port) {
    return OneFileForNode1(folder) + "SMTPPORT " + std::to_string(port) +
           "\r\nSMTPTLS STARTTLS\r\nSMTPUSER gate\r\nSMTPAUTH XOAUTH2\r\n";
  }
  // The get side over OAUTHBEARER with TLS from the first byte.
  std::string GetLines(uint16_t port) {
    mkdir((folder / "IN").c_str(), 0755);
    mkdir((folder / "MAIL").c_str(), 0755);
    folder.Write("NETFERRY.FLT", "@ALL\r\n");
    return "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPORT " + std::to_string(port) +
           "\r\nPOPTLS YES\r\nPOPAUTH OAUTHBEARER\r\nINBOUND " + (folder / "IN") + "\r\nSAVEEMAIL " +
           (folder / "MAIL") + "\r\n";
  }

  fixtures::TRun Program(std::vector<std::string> arguments) {
    return fixtures::RunProgram(
        {"netferry", folder.Path(), std::move(arguments), {"W32_SERVICES=" + services.Path()}, {}}, 60000);
  }
  fixtures::TRun Authorize(const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments{"--authorize"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Program(arguments);
  }
  // The side's switches with /SHUTDOWN; standard error follows standard
  // output in Out.
  fixtures::TRun Run(const std::string& switches) {
    fixtures::TRun run = Program({switches, "/SHUTDOWN"});
    run.Out += run.Err;
    return run;
  }
  // The first run must store the tokens for a test about the sessions.
  void AuthorizeOnce() {
    const fixtures::TRun run = Authorize();
    ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  }

  // aiosmtpd and Dovecot taking only the tokens oauth issued, a mail
  // waiting, the settings of both sides, and the tokens granted once.
  struct TBothServers {
    TBothServers(OAuthGrant& test, const TOAuthServer& oauth)
        : Test(test), OAuth(oauth), Smtp(TakingIssued<peers::TSmtpOptions>(oauth)),
          Pop3(TakingIssued<peers::TPop3Options>(oauth)) {}
    void Start() {
      ASSERT_TRUE(Smtp.Running() && Pop3.Running()) << Smtp.Process().Output() << Pop3.Log();
      Pop3.AddMessage(UplinkMail);
      Test.Settings(OAuth, Test.SendLines(Smtp.Port()) + Test.GetLines(Pop3.TlsPort()));
      Test.AuthorizeOnce();
    }
    OAuthGrant& Test;
    const TOAuthServer& OAuth;
    peers::TSmtpServer Smtp;
    peers::TPop3Server Pop3;
  };

  std::string TokenFile() const { return folder / "OAUTH.TOK"; }
  bool TokenFileExists() const { return access(TokenFile().c_str(), F_OK) == 0; }
  std::string TokenFileBytes() const { return fixtures::ReadBytes(TokenFile()); }
  unsigned TokenFileMode() const {
    struct stat st {};
    return stat(TokenFile().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // The lines --authorize prints up to its wait, for the server's last code.
  static std::string Opening(const TOAuthServer& oauth, const std::string& expires, bool complete = true) {
    const std::string code = oauth.UserCodes().empty() ? "?" : oauth.UserCodes().back();
    return "Open " + oauth.VerifyUrl() + " on any device and enter the code " + code + "\n" +
           (complete ? "Or open " + oauth.VerifyUrl() + "?user_code=" + code + "\n" : std::string()) +
           "Waiting for the authorization (the code expires in " + expires + ")...\n";
  }

  // What the grant handed out is on no output and in no file the program
  // writes but the token file; the client secret is in none but the one
  // the sysop keeps it in (secretHome), not even the token file.
  void ExpectSecretsOnlyInTheTokenFile(const TOAuthServer& oauth, const std::vector<fixtures::TRun>& runs,
                                       const std::string& clientSecret = {},
                                       const std::string& secretHome = "client-secret") {
    std::vector<std::string> secrets = oauth.AccessTokens();
    for (const TLines& more : {oauth.RefreshTokens(), oauth.DeviceCodes()})
      secrets.insert(secrets.end(), more.begin(), more.end());
    ASSERT_FALSE(secrets.empty());
    std::vector<std::pair<std::string, std::string>> files;
    fixtures::ReadAllFiles(folder.Path(), files);
    for (const std::string& secret : secrets) {
      for (const fixtures::TRun& run : runs) EXPECT_FALSE(Holds(run.Out + run.Err, secret)) << run.Out << run.Err;
      for (const auto& [path, bytes] : files)
        if (path != TokenFile()) {
          EXPECT_FALSE(Holds(bytes, secret)) << path;
        }
    }
    if (clientSecret.empty()) return;
    for (const fixtures::TRun& run : runs) EXPECT_FALSE(Holds(run.Out + run.Err, clientSecret));
    for (const auto& [path, bytes] : files)
      if (path != folder / secretHome) {
        EXPECT_FALSE(Holds(bytes, clientSecret)) << path;
      }
  }

  peers::TTempDir folder;
  peers::TServicesFile services{peers::RefusedPort(), peers::RefusedPort()};
};

}  // namespace

TEST_F(OAuthGrant, AuthorizeWaitsOutPendingAndSlowDownAndStoresTheTokens) {
  TOAuthServer oauth({.ClientSecret = "cs-5Jx9QpL2vR7tW4yZ8aB3", .Pending = 1, .SlowDowns = 1, .Interval = 1});
  ASSERT_TRUE(oauth.Running()) << oauth.Log();
  Settings(oauth, "OAUTHCLIENTSECRET cs-5Jx9QpL2vR7tW4yZ8aB3\r\n");

  const fixtures::TRun run = Authorize();

  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  ASSERT_EQ(oauth.UserCodes().size(), 1u) << oauth.Log();
  EXPECT_EQ(run.Out, Opening(oauth, "15 minutes") + "Authorized: the tokens are stored in " + TokenFile() + "\n");
  const TLines requests = oauth.Requests();
  ASSERT_EQ(requests.size(), 4u) << testing::PrintToString(requests);
  EXPECT_EQ(requests[0], "device client_id=netferry-test scope=" + Scope);
  EXPECT_TRUE(requests[1].starts_with("token device_code pending ")) << requests[1];
  EXPECT_TRUE(requests[2].starts_with("token device_code slow_down ")) << requests[2];
  EXPECT_TRUE(requests[3].starts_with("token device_code ok ")) << requests[3];
  // The interval between polls, and 5 s more after the slow_down; not
  // much longer either, or the sysop waits for nothing.
  EXPECT_GE(Gap(requests[2]), 1000);
  EXPECT_LT(Gap(requests[2]), 4000);
  EXPECT_GE(Gap(requests[3]), 6000);
  EXPECT_LT(Gap(requests[3]), 10000);

  EXPECT_EQ(TokenFileMode(), 0600u);
  const std::string stored = TokenFileBytes();
  ASSERT_EQ(oauth.AccessTokens().size(), 1u);
  ASSERT_EQ(oauth.RefreshTokens().size(), 1u);
  EXPECT_TRUE(Holds(stored, oauth.AccessTokens()[0]));
  EXPECT_TRUE(Holds(stored, oauth.RefreshTokens()[0]));
  // The user code is the one thing of the grant the sysop is shown.
  EXPECT_TRUE(Holds(run.Out, oauth.UserCodes()[0]));
  ExpectSecretsOnlyInTheTokenFile(oauth, {run}, "cs-5Jx9QpL2vR7tW4yZ8aB3", "NETFERRY.INI");
}

TEST_F(OAuthGrant, AuthorizeSaysWhenTheCodeExpiresAndReadsTheNamedSettings) {
  const struct {
    int ExpiresIn;
    bool Complete;
    std::string Expires;
    std::string Settings;  // the /CFG: file, NETFERRY.INI when empty
  } cases[] = {
      {900, true, "15 minutes", ""}, {61, false, "2 minutes", ""}, {60, true, "1 minute", ""},
      {45, true, "45 seconds", ""},  {600, true, "10 minutes", "other.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expires + " " + c.Settings);
    TOAuthServer oauth({.Pending = 0, .Complete = c.Complete, .DeviceExpiresIn = c.ExpiresIn});
    ASSERT_TRUE(oauth.Running()) << oauth.Log();
    Settings(oauth, "");
    if (!c.Settings.empty()) {
      // The named file holds the keys; NETFERRY.INI has none of them.
      folder.Write("OTHER.INI", folder.Read("NETFERRY.INI"));
      folder.Write("NETFERRY.INI", "NETTIMEOUT 10\r\n");
    }
    unlink(TokenFile().c_str());

    const fixtures::TRun run = Authorize(c.Settings.empty() ? TLines{} : TLines{"/CFG:" + c.Settings});

    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    EXPECT_EQ(run.Out,
              Opening(oauth, c.Expires, c.Complete) + "Authorized: the tokens are stored in " + TokenFile() + "\n");
    EXPECT_TRUE(TokenFileExists());
  }
}

TEST_F(OAuthGrant, AuthorizeEndsWithItsLineWhenNoTokensCome) {
  const std::string failed = "Authorization failed: ";
  const struct {
    std::string Name;
    TOAuthOptions Options;
    std::string Line;    // the last line, or its beginning for a failure
    bool Opened = true;  // the device answer came: the lines of the wait first
    bool Stalls = false;
    std::string Expires = "15 minutes";
  } cases[] = {
      {"access_denied", {.Pending = 0, .DeviceEnd = "access_denied"}, "Authorization refused (access_denied)"},
      {"authorization_declined",
       {.Pending = 0, .DeviceEnd = "authorization_declined"},
       "Authorization refused (authorization_declined)"},
      {"expired_token",
       {.Pending = 0, .DeviceEnd = "expired_token"},
       "The code expired before the authorization was given: run netferry --authorize again"},
      {"the code's time runs out",
       {.Pending = 1000, .DeviceExpiresIn = 3},
       "The code expired before the authorization was given: run netferry --authorize again",
       true,
       false,
       "3 seconds"},
      {"device stalls", {.Stall = "device"}, failed, false, true},
      {"token stalls", {.Pending = 0, .Stall = "token"}, failed, true, true},
      {"device junk", {.Junk = "device"}, failed, false},
      {"token junk", {.Pending = 0, .Junk = "token"}, failed},
      {"client refused", {.ClientSecret = "wanted"}, failed, false},
  };
  constexpr int netTimeout = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TOAuthServer oauth(c.Options);
    ASSERT_TRUE(oauth.Running()) << oauth.Log();
    Settings(oauth, "", netTimeout);

    const fixtures::TRun run = Authorize();

    EXPECT_EQ(run.ExitCode, 4) << run.Out << run.Err;
    const TLines lines = Lines(run.Out);
    ASSERT_FALSE(lines.empty());
    if (c.Line == failed) {
      EXPECT_TRUE(lines.back().starts_with(failed)) << run.Out;
      EXPECT_GT(lines.back().size(), failed.size()) << run.Out;
    } else {
      EXPECT_EQ(lines.back(), c.Line);
    }
    EXPECT_EQ(lines.size(), c.Opened ? (c.Options.Complete ? 4u : 3u) : 1u) << run.Out;
    if (c.Opened) {
      EXPECT_TRUE(run.Out.starts_with(Opening(oauth, c.Expires))) << run.Out;
    }
    EXPECT_TRUE(Clean(run.Out + run.Err)) << run.Out << run.Err;
    EXPECT_FALSE(TokenFileExists());
    EXPECT_TRUE(oauth.AccessTokens().empty());
    // A silent endpoint is given NETTIMEOUT, not much more.
    if (c.Stalls) {
      EXPECT_GE(run.Ms, netTimeout * 1000);
    }
    EXPECT_LT(run.Ms, netTimeout * 1000 + 10000);
  }
}

TEST_F(OAuthGrant, AFailedAuthorizeKeepsTheTokensStoredBefore) {
  TOAuthServer granting({.Pending = 0});
  TOAuthServer refusing({.Pending = 0, .DeviceEnd = "access_denied"});
  ASSERT_TRUE(granting.Running() && refusing.Running()) << granting.Log() << refusing.Log();
  Settings(granting, "");
  AuthorizeOnce();
  const std::string stored = TokenFileBytes();
  ASSERT_TRUE(Holds(stored, granting.RefreshTokens().at(0)));
  Settings(refusing, "");

  EXPECT_EQ(Authorize().ExitCode, 4);

  EXPECT_EQ(TokenFileBytes(), stored);
  EXPECT_EQ(TokenFileMode(), 0600u);
}

TEST_F(OAuthGrant, AuthorizeRefusesIncompleteSettingsBeforeAnyRequest) {
  TOAuthServer oauth;
  ASSERT_TRUE(oauth.Running()) << oauth.Log();
  const std::string http = "http://127.0.0.1:" + std::to_string(oauth.Port());
  const struct {
    std::string Settings, Line;
  } cases[] = {
      {"OAUTHTOKENURL " + oauth.TokenUrl() + "\r\nOAUTHCLIENTID netferry-test\r\n", "** No OAUTHDEVICEURL defined"},
      {"OAUTHDEVICEURL " + oauth.DeviceUrl() + "\r\nOAUTHCLIENTID netferry-test\r\n", "** No OAUTHTOKENURL defined"},
      {"OAUTHDEVICEURL " + oauth.DeviceUrl() + "\r\nOAUTHTOKENURL " + oauth.TokenUrl() + "\r\n",
       "** No OAUTHCLIENTID defined"},
      {"OAUTHDEVICEURL " + http + "/device\r\nOAUTHTOKENURL " + oauth.TokenUrl() + "\r\nOAUTHCLIENTID netferry-test\r\n",
       "** OAUTHDEVICEURL must be an https address"},
      {"OAUTHDEVICEURL " + oauth.DeviceUrl() + "\r\nOAUTHTOKENURL " + http + "/token\r\nOAUTHCLIENTID netferry-test\r\n",
       "** OAUTHTOKENURL must be an https address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    folder.Write("NETFERRY.INI", c.Settings + "TLSCAFILE " + Ca().CaFile() + "\r\nOAUTHSCOPE " + Scope + "\r\n");

    const fixtures::TRun run = Authorize();

    EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
    EXPECT_EQ(run.Err, c.Line + "\n");
    EXPECT_EQ(run.Out, "");
    EXPECT_FALSE(TokenFileExists());
  }
  EXPECT_EQ(oauth.Requests(), TLines{});
}

TEST_F(OAuthGrant, AuthorizedTokensSendOverXoauth2AndGetOverOauthbearer) {
  const std::string clientSecret = "cs-" + std::string(40, 'k') + "-7Qw";
  TOAuthServer oauth({.ClientSecret = clientSecret, .Pending = 1});
  ASSERT_TRUE(oauth.Running()) << oauth.Log();
  peers::TSmtpServer smtp(TakingIssued<peers::TSmtpOptions>(oauth));
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  peers::TPop3Server pop3(TakingIssued<peers::TPop3Options>(oauth));
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  pop3.AddMessage(UplinkMail);
  folder.Write("client-secret", clientSecret + "\n");
  Settings(oauth, "OAUTHCLIENTSECRETCMD cat client-secret\r\n" + SendLines(smtp.Port()) + GetLines(pop3.TlsPort()));

  const fixtures::TRun authorize = Authorize();
  ASSERT_EQ(authorize.ExitCode, 0) << authorize.Out << authorize.Err << oauth.Log();
  const fixtures::TRun send = Run("/SEND");
  const fixtures::TRun get = Run("/GET");

  EXPECT_EQ(send.ExitCode, 0) << send.Out;
  ASSERT_EQ(smtp.Mails().size(), 1u) << send.Out;
  EXPECT_EQ(smtp.Sessions(), TLines{"TLSv1.3 gate"});
  EXPECT_EQ(Count(smtp.Events(), "auth XOAUTH2 ok TLSv1.3 1500 issued=1"), 1) << testing::PrintToString(smtp.Events());
  EXPECT_TRUE(Holds(send.Out, "SendActivity -> AUTH XOAUTH2 [TOKEN]\n")) << send.Out;
  EXPECT_EQ(access((folder / "out/00e60001.flo").c_str(), F_OK), -1);  // booked

  EXPECT_EQ(get.ExitCode, 0) << get.Out;
  EXPECT_EQ(folder.Read("MAIL/00000001.TXT"), UplinkMail);
  EXPECT_TRUE(Holds(get.Out, "GetActivity -> [TOKEN]\nGetActivity <- +OK")) << get.Out;
  EXPECT_EQ(pop3.Introspections(), TLines{"token 1500 ok issued=1"});

  // The access token was good for an hour: no refresh.
  EXPECT_FALSE(Holds(send.Out + get.Out, "-- Access token refreshed"));
  EXPECT_EQ(Count(oauth.Requests(), "token refresh_token ok"), 0);
  ExpectSecretsOnlyInTheTokenFile(oauth, {authorize, send, get}, clientSecret);
}

TEST_F(OAuthGrant, ASessionRefreshesATokenAboutToExpireAndKeepsOneThatIsNot) {
  for (const bool expiring : {true, false}) {
    SCOPED_TRACE(expiring ? "expires in 30 s" : "expires in 600 s");
    // Without rotation the refresh answers no refresh token: the stored
    // one must serve the next refresh too.
    TOAuthServer oauth({.Pending = 0, .ExpiresIn = expiring ? 30 : 600});
    ASSERT_TRUE(oauth.Running()) << oauth.Log();
    peers::TSmtpServer smtp(TakingIssued<peers::TSmtpOptions>(oauth));
    ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
    Settings(oauth, SendLines(smtp.Port()));
    unlink(TokenFile().c_str());
    AuthorizeOnce();

    for (int session = 1; session <= 2; ++session) {
      SCOPED_TRACE(session);
      OneFileForNode1(folder);  // a file waiting again
      const fixtures::TRun send = Run("/SEND");

      EXPECT_EQ(send.ExitCode, 0) << send.Out;
      const TLines lines = Lines(send.Out);
      const std::size_t refreshed = Where(lines, "SendActivity -- Access token refreshed");
      EXPECT_EQ(refreshed < lines.size(), expiring) << send.Out;
      if (expiring) {
        EXPECT_LT(refreshed, Where(lines, "SendActivity -- Connecting")) << send.Out;
      }
      const int issued = expiring ? session + 1 : 1;
      EXPECT_EQ(Count(smtp.Events(), "auth XOAUTH2 ok TLSv1.3 1500 issued=" + std::to_string(issued)), expiring ? 1 : session)
          << testing::PrintToString(smtp.Events());
      EXPECT_TRUE(Holds(TokenFileBytes(), oauth.AccessTokens().back()));
      EXPECT_EQ(TokenFileMode(), 0600u);
      ExpectSecretsOnlyInTheTokenFile(oauth, {send});
    }
    EXPECT_EQ(smtp.Mails().size(), 2u);
    EXPECT_EQ(Count(oauth.Requests(), "token refresh_token ok"), expiring ? 2 : 0);
  }
}

TEST_F(OAuthGrant, ARotatedRefreshTokenIsStoredForTheNextSession) {
  TOAuthServer oauth({.Pending = 0, .ExpiresIn = 30, .Rotate = true});
  ASSERT_TRUE(oauth.Running()) << oauth.Log();
  TBothServers servers(*this, oauth);
  ASSERT_NO_FATAL_FAILURE(servers.Start());
  peers::TPop3Server& pop3 = servers.Pop3;

  const fixtures::TRun send = Run("/SEND");

  EXPECT_EQ(send.ExitCode, 0) << send.Out;
  EXPECT_TRUE(Holds(send.Out, "SendActivity -- Access token refreshed\n")) << send.Out;
  ASSERT_EQ(oauth.RefreshTokens().size(), 2u);
  EXPECT_TRUE(Holds(TokenFileBytes(), oauth.RefreshTokens()[1]));
  EXPECT_FALSE(Holds(TokenFileBytes(), oauth.RefreshTokens()[0]));

  const fixtures::TRun get = Run("/GET");

  EXPECT_EQ(get.ExitCode, 0) << get.Out;
  EXPECT_TRUE(Holds(get.Out, "GetActivity -- Access token refreshed\n")) << get.Out;
  EXPECT_EQ(folder.Read("MAIL/00000001.TXT"), UplinkMail);
  EXPECT_EQ(pop3.Introspections(), TLines{"token 1500 ok issued=3"});
  EXPECT_EQ(Count(oauth.Requests(), "token refresh_token ok"), 2) << testing::PrintToString(oauth.Requests());
  EXPECT_EQ(Count(oauth.Requests(), "token refresh_token invalid_grant"), 0);
  EXPECT_TRUE(Holds(TokenFileBytes(), oauth.RefreshTokens().back()));
  ExpectSecretsOnlyInTheTokenFile(oauth, {send, get});
}

// Both sides of one run refresh at once, each answer slow enough that the
// two would overlap; the token file's lock lets one refresh at a time, so
// the second refreshes with the token the first got.
TEST_F(OAuthGrant, BothSidesRefreshingAtOnceKeepTheRotatedToken) {
  TOAuthServer oauth({.Pending = 0, .ExpiresIn = 30, .Rotate = true, .TokenDelayMs = 400});
  ASSERT_TRUE(oauth.Running()) << oauth.Log();
  TBothServers servers(*this, oauth);
  ASSERT_NO_FATAL_FAILURE(servers.Start());
  peers::TSmtpServer& smtp = servers.Smtp;
  peers::TPop3Server& pop3 = servers.Pop3;

  const fixtures::TRun both = Run("/AUTO");

  EXPECT_EQ(both.ExitCode, 0) << both.Out;
  EXPECT_TRUE(Holds(both.Out, "SendActivity -- Access token refreshed\n")) << both.Out;
  EXPECT_TRUE(Holds(both.Out, "GetActivity -- Access token refreshed\n")) << both.Out;
  EXPECT_EQ(smtp.Mails().size(), 1u);
  EXPECT_EQ(folder.Read("MAIL/00000001.TXT"), UplinkMail);
  EXPECT_EQ(Count(oauth.Requests(), "token refresh_token ok"), 2) << testing::PrintToString(oauth.Requests());
  EXPECT_EQ(Count(oauth.Requests(), "token refresh_token invalid_grant"), 0);

  // The token the last refresh handed out is the one stored: a later run
  // refreshes with it.
  const std::string second = "From: uplink@example.org\r\nSubject: again\r\n\r\nbody\r\n";
  pop3.AddMessage(second);
  const fixtures::TRun later = Run("/GET");

  EXPECT_EQ(later.ExitCode, 0) << later.Out;
  EXPECT_EQ(folder.Read("MAIL/00000002.TXT"), second);
  EXPECT_EQ(Count(oauth.Requests(), "token refresh_token ok"), 3) << testing::PrintToString(oauth.Requests());
  EXPECT_TRUE(Holds(TokenFileBytes(), oauth.RefreshTokens().back()));
  ExpectSecretsOnlyInTheTokenFile(oauth, {both, later});
}

TEST_F(OAuthGrant, ARefusedRefreshOrNoTokensEndTheSideBeforeAnyConnection) {
  peers::TScriptedServer server([](peers::TConnection& c) { c.Send("220 nobody should be here\r\n"); });
  TOAuthServer oauth({.Pending = 0, .ExpiresIn = 30});
  ASSERT_TRUE(oauth.Running()) << oauth.Log();
  const std::string refused = "-- Refresh token refused (invalid_grant): run netferry --authorize again";
  const std::string none = "-- No OAuth 2.0 tokens in " + TokenFile() + ": run netferry --authorize";
  // In this order: no token file yet; tokens granted to another client
  // than the one set now; a grant the provider has revoked since.
  for (const std::string state : {"no tokens", "another client", "revoked"}) {
    if (state == "another client") {
      Settings(oauth, "");
      AuthorizeOnce();
    }
    if (state == "revoked") {
      ASSERT_TRUE(oauth.Revoke()) << oauth.Log();
    }
    for (const bool send : {true, false}) {
      SCOPED_TRACE(state + (send ? " (send)" : " (get)"));
      Settings(oauth, send ? SendLines(server.Port()) : GetLines(server.Port()), 10,
               state == "another client" ? "other-client" : "netferry-test");

      const fixtures::TRun run = Run(send ? "/SEND" : "/GET");

      EXPECT_EQ(run.ExitCode, send ? 4 : 5) << run.Out;
      EXPECT_TRUE(
          Holds(run.Out, (send ? "SendActivity " : "GetActivity ") + (state == "revoked" ? refused : none) + "\n"))
          << run.Out;
      EXPECT_FALSE(Holds(run.Out, "-- Connecting")) << run.Out;
      EXPECT_LT(run.Ms, 15000);
    }
  }
  EXPECT_EQ(server.Accepted(), 0);
  // Only the revoked grant was taken to the token endpoint, once by each side.
  const TLines requests = oauth.Requests();
  EXPECT_EQ(Count(requests, "token refresh_token invalid_grant"), 2) << testing::PrintToString(requests);
  EXPECT_EQ(requests.size(), 4u) << testing::PrintToString(requests);
}

TEST_F(OAuthGrant, ATokenEndpointThatStallsOrAnswersJunkAtRefreshEndsTheSide) {
  peers::TScriptedServer server([](peers::TConnection& c) { c.Send("220 nobody should be here\r\n"); });
  constexpr int netTimeout = 3;
  for (const bool stalls : {true, false}) {
    TOAuthServer oauth({.Pending = 0, .ExpiresIn = 30});
    ASSERT_TRUE(oauth.Running()) << oauth.Log();
    Settings(oauth, "");
    unlink(TokenFile().c_str());
    AuthorizeOnce();
    const std::string stored = TokenFileBytes();
    ASSERT_TRUE(stalls ? oauth.StallFromNow("token") : oauth.JunkFromNow("token")) << oauth.Log();
    for (const bool send : {true, false}) {
      SCOPED_TRACE(std::string(stalls ? "stalls" : "junk") + (send ? " (send)" : " (get)"));
      Settings(oauth, send ? SendLines(server.Port()) : GetLines(server.Port()), netTimeout);

      const fixtures::TRun run = Run(send ? "/SEND" : "/GET");

      EXPECT_EQ(run.ExitCode, send ? 4 : 5) << run.Out;
      const TLines lines = Lines(run.Out);
      const std::string failed = std::string(send ? "SendActivity" : "GetActivity") + " -- Token refresh failed: ";
      const std::size_t at = Where(lines, failed);
      ASSERT_LT(at, lines.size()) << run.Out;
      EXPECT_TRUE(lines[at].starts_with(failed) && lines[at].size() > failed.size()) << lines[at];
      EXPECT_FALSE(Holds(run.Out, "-- Connecting")) << run.Out;
      EXPECT_TRUE(Clean(run.Out)) << run.Out;
      if (stalls) {
        EXPECT_GE(run.Ms, netTimeout * 1000);
      }
      EXPECT_LT(run.Ms, netTimeout * 1000 + 10000);
      EXPECT_EQ(TokenFileBytes(), stored);
    }
    EXPECT_EQ(Count(oauth.Requests(), std::string("token refresh_token ") + (stalls ? "stall" : "junk")), 2);
  }
  EXPECT_EQ(server.Accepted(), 0);
}
