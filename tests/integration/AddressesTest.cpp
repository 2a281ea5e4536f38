// The built program, unattended, to servers named by host names that have
// an address of each family (nss_wrapper answers them from tests/names/hosts
// for the program alone), by literal IPv6 addresses, and to servers that
// refuse, reset or send a TLS alert: every address is tried in turn, a
// refusal moves on at once, and a failed connection ends its side at once
// with its reason and the side's exit code, whatever NETTIMEOUT says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/Program.h"
#include "tests/integration/Texts.h"
#include "tests/peers/Peers.h"
#include "tests/peers/TlsPeers.h"

namespace {

using TLines = std::vector<std::string>;
using peers::TLoopback;

// The result of one run. An ExitCode of -1 stands for a run that was stopped at the time limit, so
// it cannot pass for any code a test expects. As error output follows standard output, the order
// of Lines is not the order in time between the two.
struct TNamedRun {
  int ExitCode = -1;
  TLines Lines;  // standard output, then standard error, by line
  int64_t Ms = 0;
  std::string Output;
};

// netferry with the arguments in its folder, the test's names resolvable.
// nss_wrapper answers the host name too: what it would hand on to the C
// library it loads in a way the sanitizers refuse.
TNamedRun RunWithNames(const peers::TTempDir& folder, const std::vector<std::string>& args) {
  // Without the variable the hosts file is looked up from the current directory, which then has to
  // be the root of the sources.
  const char* source = std::getenv("NETFERRY_SOURCE_DIR");
  // The preloaded wrapper comes before the address sanitizer's runtime in the library list, which
  // the sanitizer would refuse at startup; verify_asan_link_order=0 turns that check off.
  const fixtures::TRun ran = fixtures::RunProgram(
      {"netferry",
       folder.Path(),
       args,
       {"LD_PRELOAD=libnss_wrapper.so", std::string("NSS_WRAPPER_HOSTS=") + (source ? source : ".") + "/tests/names/hosts",
        "NSS_WRAPPER_MAX_HOSTENTS=1000", "NSS_WRAPPER_HOSTNAME=gate.test", "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0"},
       {}},
      30000);
  TNamedRun run;
  run.ExitCode = ran.TimedOut ? -1 : ran.ExitCode;
  run.Ms = ran.Ms;
  run.Output = ran.Out + ran.Err;
  std::size_t from = 0;
  // Cuts at each LF. A last piece without one does not become a line, but it is still in Output.
  for (std::size_t lf; (lf = run.Output.find('\n', from)) != std::string::npos; from = lf + 1)
    run.Lines.push_back(run.Output.substr(from, lf - from));
  return run;
}

// The lines of one memo from the first "<- Server IP-address: " to the
// first line that begins with until.
TLines Connection(const TNamedRun& run, const std::string& memo, const std::string& until) {
  // Nothing is collected before the first address line, and until is not looked for before it
  // either. Later address lines are kept, so one result shows every address tried. Without a start
  // the result is empty; without an end it runs to the last line of that memo.
  TLines lines;
  bool in = false;
  for (const std::string& l : run.Lines) {
    if (l.rfind(memo + " ", 0) != 0) continue;
    const std::string line = l.substr(memo.size() + 1);
    if (line.rfind("<- Server IP-address: ", 0) == 0) in = true;
    if (!in) continue;
    if (line.rfind(until, 0) == 0) break;
    // The socket handles count up with the process; their number says nothing here.
    lines.push_back(line.rfind("<- Socket ", 0) == 0 ? "<- Socket N" : line);
  }
  return lines;
}

// Compares whole lines, memo name included, so a line with anything added does not count.
bool Has(const TNamedRun& run, const std::string& line) {
  return std::find(run.Lines.begin(), run.Lines.end(), line) != run.Lines.end();
}

// The static forms write to a folder of the caller's choice. Tests that run the program once per
// address order use them with a fresh folder each round, so nothing from the first run can help or
// disturb the second.
class Addresses : public ::testing::Test {
 protected:
  // One file waiting for 2:230/1 and the send side's settings.
  void PrepareSend(const std::string& host, uint16_t port, const std::string& extra = {}) {
    PrepareSend(folder, host, port, extra);
  }
  static void PrepareSend(const peers::TTempDir& folder, const std::string& host, uint16_t port,
                          const std::string& extra = {}) {
    mkdir((folder / "out").c_str(), 0755);
    folder.Write("file.zip", std::string(3000, 'z'));
    // The name carries the address in hex: net 230 is 00e6 and node 1 is 0001. The file holds the
    // path of the one file to send.
    folder.Write("out/00e60001.flo", folder / "file.zip" + "\r\n");
    // NETTIMEOUT 60 is far above the time bounds in the tests, so a run that waited for the
    // timeout instead of acting on the failure would be caught. The extra lines go last and must
    // bring their own line ends.
    folder.Write("NETFERRY.INI", "OUTBOUND " + (folder / "out") + "\r\nHOST " + host +
                                     "\r\nOURZONE 2\r\nFROMEMAIL gate@example.net\r\n"
                                     "REDIRECT 2:230/1 node1@example.org Node One\r\nNETTIMEOUT 60\r\nSMTPPORT " +
                                     std::to_string(port) + "\r\n" + extra);
  }
  void PrepareGet(const std::string& host, uint16_t port, const std::string& extra = {}) {
    PrepareGet(folder, host, port, extra);
  }
  static void PrepareGet(const peers::TTempDir& folder, const std::string& host, uint16_t port,
                         const std::string& extra = {}) {
    // On a second call for the same folder both directories exist already; mkdir then fails
    // without effect, which is why its result is not looked at.
    mkdir((folder / "IN").c_str(), 0755);
    mkdir((folder / "MAIL").c_str(), 0755);
    folder.Write("NETFERRY.INI", "POPSERVER " + host + "\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\nNETTIMEOUT 60\r\n"
                                 "POPPORT " + std::to_string(port) + "\r\nINBOUND " + (folder / "IN") +
                                 "\r\nSAVEEMAIL " + (folder / "MAIL") + "\r\n" + extra);
    folder.Write("NETFERRY.FLT", "@ALL\r\n");
  }
  static const peers::TTestCa& Ca() { return peers::TTestCa::Get(); }

  peers::TTempDir folder;
};


// One host name with two addresses: Refusing is the family tried first, where nothing may answer,
// and Serving is the one with the real server. First and Second are these addresses as the program
// prints them, and must agree with the order in the hosts file.
struct TOrder {
  const char* Name;
  TLoopback Refusing, Serving;
  const char* First;  // the refusing address as shown
  const char* Second;
};
constexpr TOrder Orders[] = {
    {"v4first.test", TLoopback::V4, TLoopback::V6, "127.0.0.1", "::1"},
    {"v6first.test", TLoopback::V6, TLoopback::V4, "::1", "127.0.0.1"},
};

}  // namespace

TEST_F(Addresses, ASendToANameWhoseFirstAddressRefusesGoesToTheNextAtOnce) {
  if (!peers::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  for (const TOrder& o : Orders) {
    SCOPED_TRACE(o.Name);
    // The settings hold one port for both addresses, so the same number must refuse on one family
    // and serve on the other. It is reserved first, then blocked, then given to the server.
    peers::TPortLock port;
    peers::TRefusingPort refusing(o.Refusing, port.Port());
    ASSERT_TRUE(refusing.Held());
    peers::TSmtpOptions options;
    options.Loopback = o.Serving;
    options.Port = port.Port();
    peers::TSmtpServer smtp(options);
    ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
    peers::TTempDir node;
    PrepareSend(node, o.Name, port.Port());

    const TNamedRun run = RunWithNames(node, {"/SEND", "/SHUTDOWN"});

    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    // Exactly one: the attempt at the first address must neither lose the mail nor send it twice.
    EXPECT_EQ(smtp.Mails().size(), 1u) << run.Output;
    // NETTIMEOUT 60: the refusal cost no waiting.
    EXPECT_LT(run.Ms, 15000);
    const std::string serviceport = "<- Opening serviceport " + std::to_string(port.Port());
    // Stops at the server's greeting. The port is announced once, with the first address; moving
    // on to the next one brings only a new address, socket and attempt.
    EXPECT_EQ(Connection(run, "SendActivity", "<- 220"),
              (TLines{std::string("<- Server IP-address: ") + o.First, serviceport, "<- Socket N", "-- Connecting",
                      "-- Could not connect (connection refused)", std::string("<- Server IP-address: ") + o.Second,
                      "<- Socket N", "-- Connecting"}))
        << run.Output;
    if (o.Refusing == TLoopback::V4) {
      // For the closing note: what a user sees.
      std::cout << "Activity lines of a send to " << o.Name << ":\n";
      // The 13 characters cut off are the memo's name and the blank after it.
      for (const std::string& l : run.Lines)
        if (l.rfind("SendActivity ", 0) == 0) std::cout << "  " << l.substr(13) << "\n";
    }
  }
}

TEST_F(Addresses, AGetFromANameWhoseFirstAddressRefusesGoesToTheNextAtOnce) {
  if (!peers::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  for (const TOrder& o : Orders) {
    SCOPED_TRACE(o.Name);
    peers::TPop3Options options;
    options.Loopback = o.Serving;
    peers::TPop3Server pop3(options);
    ASSERT_TRUE(pop3.Running()) << pop3.Log();
    // Here the server picks the port and the refusing side takes the same number on the other
    // family, so the server has to be started first.
    peers::TRefusingPort refusing(o.Refusing, pop3.Port());
    ASSERT_TRUE(refusing.Held());
    pop3.AddMessage(UplinkMail);
    peers::TTempDir node;
    PrepareGet(node, o.Name, pop3.Port());

    const TNamedRun run = RunWithNames(node, {"/GET", "/SHUTDOWN"});

    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(node.Read("MAIL/00000001.TXT"), UplinkMail) << run.Output;
    EXPECT_LT(run.Ms, 15000);
    EXPECT_EQ(Connection(run, "GetActivity", "<- +OK"),
              (TLines{std::string("<- Server IP-address: ") + o.First,
                      "<- Opening serviceport " + std::to_string(pop3.Port()), "<- Socket N", "-- Connecting",
                      "-- Could not connect (connection refused)", std::string("<- Server IP-address: ") + o.Second,
                      "<- Socket N", "-- Connecting"}))
        << run.Output;
  }
}

TEST_F(Addresses, AClosedPortEndsEachSideAtOnceWithItsReasonAndExitCode) {
  if (!peers::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  // One closed port serves for both halves of the test; the sides are told apart by their exit
  // codes, 4 for sending and 5 for getting.
  const uint16_t closed = peers::RefusedPort();
  PrepareSend("127.0.0.1", closed);
  const TNamedRun send = RunWithNames(folder, {"/SEND", "/SHUTDOWN"});
  EXPECT_EQ(send.ExitCode, 4) << send.Output;
  EXPECT_TRUE(Has(send, "SendActivity -- Could not connect (connection refused)")) << send.Output;
  EXPECT_LT(send.Ms, 10000);
  // The list of files to send is still there, so what could not be sent is kept for a later run.
  EXPECT_NE(access((folder / "out/00e60001.flo").c_str(), F_OK), -1);

  PrepareGet("v6first.test", closed);
  const TNamedRun get = RunWithNames(folder, {"/GET", "/SHUTDOWN"});
  EXPECT_EQ(get.ExitCode, 5) << get.Output;
  // Both addresses refused: one line each, then the side ends.
  EXPECT_EQ(Connection(get, "GetActivity", "-- Done"),
            (TLines{"<- Server IP-address: ::1", "<- Opening serviceport " + std::to_string(closed), "<- Socket N",
                    "-- Connecting", "-- Could not connect (connection refused)", "<- Server IP-address: 127.0.0.1",
                    "<- Socket N", "-- Connecting", "-- Could not connect (connection refused)"}))
      << get.Output;
  EXPECT_LT(get.Ms, 10000);
}

TEST_F(Addresses, LiteralIpv6AddressesReachTheServersAndTlsChecksTheAddress) {
  if (!peers::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  ASSERT_TRUE(Ca().Ready()) << Ca().Log();
  // [::1]:587: a port after the brackets is ignored as after a name.
  peers::TSmtpOptions options;
  options.CertFile = Ca().CertFile(peers::TServerCert::Loopback);
  options.KeyFile = Ca().KeyFile();
  options.Loopback = TLoopback::V6;
  peers::TSmtpServer smtp(options);
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  // The 587 belongs to the host entry alone; the connection goes to the port given as SMTPPORT,
  // where the test server listens. Were the bracketed number used, no mail would arrive.
  PrepareSend("[::1]:587", smtp.Port(), "SMTPTLS STARTTLS\r\nTLSCAFILE " + Ca().CaFile() + "\r\n");
  const TNamedRun send = RunWithNames(folder, {"/SEND", "/SHUTDOWN"});
  EXPECT_EQ(send.ExitCode, 0) << send.Output;
  EXPECT_EQ(smtp.Mails().size(), 1u);
  // The address line repeats the host as it was configured, brackets and port included, while the
  // certificate is checked against the bare ::1.
  EXPECT_TRUE(Has(send, "SendActivity <- Server IP-address: [::1]:587")) << send.Output;
  // Searched for as a part of the output, because the text before the bracket is not fixed by this
  // test.
  EXPECT_NE(send.Output.find("), certificate of ::1 verified"), std::string::npos) << send.Output;

  peers::TPop3Options pop3Options;
  pop3Options.CertFile = Ca().CertFile(peers::TServerCert::Loopback);
  pop3Options.KeyFile = Ca().KeyFile();
  pop3Options.Loopback = TLoopback::V6;
  peers::TPop3Server pop3(pop3Options);
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  pop3.AddMessage(UplinkMail);
  // POPTLS YES is used with the server's separate TLS port, unlike the send above, which starts
  // plain and changes over with STARTTLS.
  PrepareGet("::1", pop3.TlsPort(), "POPTLS YES\r\nTLSCAFILE " + Ca().CaFile() + "\r\n");
  const TNamedRun get = RunWithNames(folder, {"/GET", "/SHUTDOWN"});
  EXPECT_EQ(get.ExitCode, 0) << get.Output;
  EXPECT_EQ(folder.Read("MAIL/00000001.TXT"), UplinkMail);
  EXPECT_TRUE(Has(get, "GetActivity <- Server IP-address: ::1")) << get.Output;
  EXPECT_NE(get.Output.find("), certificate of ::1 verified"), std::string::npos) << get.Output;
}

TEST_F(Addresses, AnAlertOrAResetWhileStatIsAwaitedEndsTheGetAtOnce) {
  ASSERT_TRUE(Ca().Ready()) << Ca().Log();
  {
    peers::TTlsServer alerting(peers::TTlsServer::TMode::Pop3Alert);
    ASSERT_TRUE(alerting.Running());
    PrepareGet("127.0.0.1", alerting.Port(), "POPTLS YES\r\nTLSCAFILE " + Ca().CaFile() + "\r\n");
    const TNamedRun run = RunWithNames(folder, {"/GET", "/SHUTDOWN"});
    EXPECT_EQ(run.ExitCode, 5) << run.Output;
    // Shows that login went through and the command was out, so the alert met a client that was
    // already waiting for the answer.
    EXPECT_TRUE(Has(run, "GetActivity -> STAT")) << run.Output;
    EXPECT_TRUE(Has(run, "GetActivity -- Connection lost (sslv3 alert bad record mac)")) << run.Output;
    EXPECT_LT(run.Ms, 10000);  // NETTIMEOUT 60
  }
  {
    // A plain connection this time, so the loss comes from the socket and not from TLS. The script
    // accepts whatever comes before STAT, which carries the client through its login, and resets
    // at that command. If the client leaves earlier, ReadLine gives nothing and the loop ends.
    peers::TScriptedServer resetting([](peers::TConnection& c) {
      c.Send("+OK ready\r\n");
      while (std::optional<std::string> line = c.ReadLine()) {
        if (line->rfind("STAT", 0) == 0) {
          c.Reset();
          return;
        }
        c.Send("+OK\r\n");
      }
    });
    PrepareGet("127.0.0.1", resetting.Port());
    const TNamedRun run = RunWithNames(folder, {"/GET", "/SHUTDOWN"});
    // The same exit code as for a refused connection: for the caller the get side failed, and the
    // reason is in the activity line.
    EXPECT_EQ(run.ExitCode, 5) << run.Output;
    EXPECT_TRUE(Has(run, "GetActivity -> STAT")) << run.Output;
    EXPECT_TRUE(Has(run, "GetActivity -- Connection lost (connection reset)")) << run.Output;
    EXPECT_LT(run.Ms, 10000);
  }
}
