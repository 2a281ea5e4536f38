// The built program's get killed with SIGKILL against Dovecot behind a
// throttling relay, at the moments that matter: while an attachment is
// decoded and right after a DELE. At the kill no file without a leading dot
// in the inbound may be a partial one; after the clean get that follows,
// every attachment is there exactly once and whole, and the mailbox is
// empty.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "netferry/core/Base64.h"
#include "tests/fixtures/Program.h"
#include "tests/peers/Peers.h"
#include "tests/peers/Relay.h"

namespace {

using TLines = std::vector<std::string>;

// The attachment in lines of 76 characters, as a mailer sends it.
std::string Base64(const std::string& bytes) {
  const std::string text = Base64Text(bytes);
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out;
}

std::string MailWith(const std::string& name, const std::string& bytes) {
  return "From: uplink@example.org\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"=_b_=\"\r\n\r\n--=_b_=\r\nContent-Type: text/plain\r\n\r\nfiles\r\n"
         "--=_b_=\r\nContent-Type: application/octet-stream; name=\"" + name + "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(bytes) + "--=_b_=--\r\n";
}

class GetKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((folder / "IN").c_str(), 0755);
    mkdir((folder / "MAIL").c_str(), 0755);
    std::mt19937 random(28);
    for (const char* name : {"A1.ZIP", "A2.ZIP", "A3.ZIP"}) {
      // More than a block of the writer: a part is on disk mid-way.
      std::string bytes(400000, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      files[name] = bytes;
    }
  }
  // A get through the port's server; killWhen sees standard output as it
  // grows and says when to kill. The run's standard output.
  std::string Get(uint16_t port, const std::function<bool(const std::string&)>& killWhen = {}) {
    peers::TServicesFile services(0, port);
    folder.Write("NETFERRY.INI", "POPSERVER 127.0.0.1\r\nPOPUSERNAME user\r\nPOPPASSWORD pass\r\nNETTIMEOUT 10\r\n"
                                 "INBOUND " + (folder / "IN") + "\r\nSAVEEMAIL " + (folder / "MAIL") + "\r\n");
    folder.Write("NETFERRY.FLT", "@ALL\r\n");
    fixtures::TProgram program({"netferry", folder.Path(), {"/GET", "/SHUTDOWN"}, {"W32_SERVICES=" + services.Path()}, {}});
    bool killed = false;
    program.Wait(60000, [&](pid_t pid, const std::string& out) {
      if (!killed && killWhen && killWhen(out)) {
        ::kill(pid, SIGKILL);
        killed = true;
        // At the kill: whatever is visible is whole.
        CheckVisibleFilesAreWhole();
      }
    });
    if (killWhen) EXPECT_TRUE(killed) << program.Out();
    return program.Out();
  }
  void CheckVisibleFilesAreWhole() {
    for (const std::string& name : fixtures::ListNames(folder / "IN")) {
      if (name.front() == '.') continue;
      const auto wanted = files.find(name.substr(0, name.size() - 1) + "P");
      ASSERT_NE(wanted, files.end()) << name;
      const std::string bytes = folder.Read("IN/" + name);
      EXPECT_TRUE(bytes == wanted->second) << name << " is visible but not whole: " << bytes.size() << " of "
                                           << wanted->second.size() << " bytes";
    }
  }

  peers::TTempDir folder;
  peers::TPop3Server pop3;
  std::map<std::string, std::string> files;
};

}  // namespace

// True once a file whose name holds part is written to in the folder, within
// the bound: the kernel's own word, no polling.
bool WaitForWrite(int watch, const std::string& part, int boundMs) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, boundMs) <= 0) return false;
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string(event->name).find(part) != std::string::npos) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

TEST_F(GetKillTest, AKilledGetLeavesNoPartialFileAndTheNextDecodesEachMailOnce) {
  ASSERT_TRUE(pop3.Running()) << pop3.Log();
  struct TCase {
    const char* what;
    std::string after;  // the kill follows the first output line holding this
    bool written;       // and then the first write of the second attachment
  };
  // Decoding the second attachment, then right after the second DELE.
  for (const TCase& c : {TCase{"decoding", "GetActivity -- Decoding A2.ZIP\n", true},
                         TCase{"after a DELE", "GetActivity -> DELE 2\n", false}}) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : fixtures::ListNames(folder / "IN")) ::unlink((folder / ("IN/" + name)).c_str());
    for (const auto& [name, bytes] : files) pop3.AddMessage(MailWith(name, bytes));
    const uint16_t port = pop3.Port();
    // 8 KiB each 5 ms: an attachment takes about 40 ms to come.
    peers::TScriptedServer relay([port](peers::TConnection& conn) {
      peers::TRelayRules rules;
      rules.PieceBytes = 8192;
      rules.PauseMs = 5;
      peers::RelayConnection(conn, port, rules);
    });
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (folder / "IN").c_str(), IN_MODIFY), 0);
    Get(relay.Port(), [&](const std::string& out) {
      if (out.find(c.after) == std::string::npos) return false;
      return !c.written || WaitForWrite(watch, "A2.ZIP", 20000);
    });
    ::close(watch);
    const std::string clean = Get(port);
    EXPECT_EQ(fixtures::ListNames(folder / "IN"), (TLines{"A1.ZIP", "A2.ZIP", "A3.ZIP"})) << clean;
    CheckVisibleFilesAreWhole();
    EXPECT_NE(clean.find("-- Message 1 fetched before, deleting"), std::string::npos) << clean;
    const std::string after = Get(port);
    EXPECT_NE(after.find("<- No messages waiting"), std::string::npos) << after;
  }
}
