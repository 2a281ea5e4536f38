// The display probe that decides, before any Qt object exists, whether the
// window renderer can start: dead displays go headless, live ones (small
// servers of the test's own) are found, with the X cookie they expect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/forms/qt/DisplayProbe.h"
#include "platform/forms/qt/QtRenderer.h"
#include "platform/runtime/Settings.h"
#include "tests/fixtures/SettingsGuard.h"
#include "tests/fixtures/TempDir.h"

// Runs the display probe against listeners in a temporary folder or on loopback and compares its
// verdict with what the listener was set to do. The fake X server serves one connection on its own
// thread; a test probes first, then calls Setup(), which joins that thread before handing out what
// the client sent. Environment guards steer ChooseQtPlatform and put the old values back when they
// leave scope. The last test swaps the fake for an Xvfb child process, which it ends before its
// final check.
extern char** environ;

using namespace platform::forms;

namespace {

// Sets and unsets environment variables for a test, restoring them after.
class TEnvironment {
 public:
  // A null value unsets the variable. The old value is copied, since setenv may invalidate the
  // pointer from getenv, and emplace keeps the first copy if a name is listed twice.
  TEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  // A variable that was unset is unset again, not left empty. Nested guards unwind in reverse
  // order, so an inner one brings back the outer one's value.
  ~TEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Under /tmp whatever $TMPDIR is: the fake servers' socket paths must stay short.
class TTempDir : public fixtures::TTempDir {
 public:
  TTempDir() : fixtures::TTempDir("/tmp") {}
};

// What a client sent in its connection setup.
struct TSetup {
  // Set once the 12-byte header has arrived; the two cookie fields are filled only if the rest
  // arrives too.
  bool Received = false;
  char ByteOrder = 0;
  int Major = 0;
  std::string AuthName;
  std::string AuthData;
};

// A server that takes one connection, reads an X connection setup and
// answers with the given status byte (1 success, 0 failed, 2 authenticate)
// or, with silent, never answers.
class TFakeXServer {
 public:
  // On a Unix socket at path, or on TCP (loopback, a port of the system's
  // choosing) when path is empty.
  TFakeXServer(const std::string& path, char status, bool silent = false) : status_(status), silent_(silent) {
    if (path.empty()) {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // The address was bound with port 0, so the port the system chose has to be read back.
      socklen_t length = sizeof address;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    } else {
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The zeroed struct and the size less one keep the path terminated; a longer path would be
      // cut and name another socket.
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::listen(listener_, 4);
    // The socket already listens here, so a client may connect as soon as the constructor returns,
    // even before Serve reaches accept.
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listener down wakes an accept that no client ever reached, so the join can
  // finish. The close comes last, so that the descriptor cannot be reused while Serve still holds
  // it.
  ~TFakeXServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }
  // After the probe returned.
  const TSetup& Setup() {
    // The join is what makes setup_ readable without a lock. A second call skips it and returns
    // the same record; a call before the probe has connected could end the accept and leave
    // Received false.
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    return setup_;
  }

 private:
  // Loops because one read may return only part of the bytes. End of stream or an error gives
  // false; a size of 0 gives true without reading, as for a setup with no cookie.
  static bool ReadFull(int fd, char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t got = ::read(fd, data, size);
      if (got <= 0) return false;
      data += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char header[12];
    if (ReadFull(fd, header, sizeof header)) {
      // Low byte first, matching the byte order 'l' the test expects. The masks stop a negative
      // char from spreading its sign: bytes 18 and 0 give 18.
      auto card16 = [&](int at) { return (header[at] & 0xFF) | ((header[at + 1] & 0xFF) << 8); };
      setup_.Received = true;
      setup_.ByteOrder = header[0];
      setup_.Major = card16(2);
      const int nameLength = card16(6), dataLength = card16(8);
      // Both fields are padded to a multiple of 4 on the wire: a length of 18 reads 20 bytes, 16
      // reads 16 and 0 reads none. The padding must be read too, then is cut off below.
      std::string name((nameLength + 3) / 4 * 4, '\0'), data((dataLength + 3) / 4 * 4, '\0');
      if (ReadFull(fd, name.data(), name.size()) && ReadFull(fd, data.data(), data.size())) {
        setup_.AuthName = name.substr(0, nameLength);
        setup_.AuthData = data.substr(0, dataLength);
        if (!silent_) {
          // The last two bytes give the length of what follows; zero means these 8 bytes are the
          // whole answer.
          const char reply[8] = {status_, 0, 11, 0, 0, 0, 0, 0};
          [[maybe_unused]] ssize_t sent = ::write(fd, reply, sizeof reply);
        }
      }
    }
    // The poll also returns when the client closes its end, so the join need not wait the full
    // 5000 ms.
    if (silent_) {
      // Holds the connection open until the probe gives up.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 5000);
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  char status_;
  bool silent_;
  TSetup setup_;
  // Started in the constructor's body, once the listener, status_ and silent_ that Serve reads
  // have their values.
  std::thread thread_;
};

// High byte first, unlike the setup read by the fake server: 256 becomes the bytes 1 and 0.
void Card16BigEndian(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

// Appends one authority entry: the family, then four fields in fixed order, each behind its 16-bit
// length. An empty field is just two zero bytes.
void AddCookie(std::string& file, uint16_t family, const std::string& address, const std::string& number,
               const std::string& data) {
  Card16BigEndian(file, family);
  for (const std::string& field : {address, number, std::string("MIT-MAGIC-COOKIE-1"), data}) {
    Card16BigEndian(file, static_cast<uint16_t>(field.size()));
    file += field;
  }
}

// A failed assertion returns from this helper only; the calling test goes on.
void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Points the probe at the test's folder and, by default, at an authority file that does not exist,
// so the machine's own displays and cookies stay out of the result.
TDisplayProbe ProbeIn(const TTempDir& dir, const std::string& authority = "/nonexistent/Xauthority") {
  TDisplayProbe probe;
  probe.X11SocketDir = dir.Path();
  probe.X11AbstractSockets = false;
  probe.XAuthorityFile = authority;
  probe.TimeoutMs = 500;
  return probe;
}

bool SocketExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

TEST(DisplayProbe, ADeadDisplayChoosesHeadless) {
  // This test uses the probe's default folder, so a real display :97 would change the outcome.
  if (SocketExists("/tmp/.X11-unix/X97")) GTEST_SKIP() << "a display :97 exists here";
  TEnvironment environment{{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}};
  fixtures::TSettingsGuard settings;
  // With this off, the last expectation depends on the displays and not on the setting.
  platform::Settings().Headless = false;
  EXPECT_FALSE(X11DisplayReachable(":97"));
  EXPECT_FALSE(X11DisplayReachable(":97.0"));
  EXPECT_FALSE(ChooseQtPlatform().Usable);
  EXPECT_FALSE(DisplayUsable());
  EXPECT_FALSE(WindowRendererWanted());
}

TEST(DisplayProbe, TheOffscreenPlatformNeedsNoDisplayAndHeadlessWins) {
  TEnvironment environment{{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", "offscreen"}};
  EXPECT_TRUE(ChooseQtPlatform().Usable);
  EXPECT_EQ(ChooseQtPlatform().Platform, "");
  fixtures::TSettingsGuard settings;
  platform::Settings().Headless = true;  // W32_HEADLESS=1
  EXPECT_FALSE(WindowRendererWanted());
  platform::Settings().Headless = false;
  EXPECT_TRUE(WindowRendererWanted());
  {
    // Lasts for this block only; "offscreen" is back afterwards.
    TEnvironment minimal{{"QT_QPA_PLATFORM", "minimal"}};
    EXPECT_TRUE(ChooseQtPlatform().Usable);
  }
  // An X platform asked for by name needs its server.
  TEnvironment xcb{{"QT_QPA_PLATFORM", "xcb"}};
  EXPECT_FALSE(ChooseQtPlatform().Usable);
  // One usable entry in the list is enough, though display :97 is still dead.
  TEnvironment list{{"QT_QPA_PLATFORM", "xcb;offscreen"}};
  EXPECT_TRUE(ChooseQtPlatform().Usable);
  // WAYLAND_DISPLAY is still unset by the first guard, so no display is left to try.
  TEnvironment none{{"DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}};
  EXPECT_FALSE(WindowRendererWanted());
}

TEST(DisplayProbe, ALiveXServerIsFoundOnItsSocket) {
  TTempDir dir;
  const std::string path = dir / "X5";
  {
    TFakeXServer server(path, 1);
    EXPECT_TRUE(X11DisplayReachable(":5", ProbeIn(dir)));
    const TSetup& setup = server.Setup();
    ASSERT_TRUE(setup.Received);
    EXPECT_EQ(setup.ByteOrder, 'l');
    EXPECT_EQ(setup.Major, 11);
    EXPECT_EQ(setup.AuthName, "");  // no authority file: no cookie
  }
  ::unlink(path.c_str());
  {
    // A server takes one connection, so each probe needs a new one. The socket file outlives its
    // server and must be unlinked before the path can be bound again.
    TFakeXServer server(path, 1);
    EXPECT_TRUE(X11DisplayReachable("unix:5.0", ProbeIn(dir)));
  }
  ::unlink(path.c_str());
  {
    TEnvironment environment{{"DISPLAY", ":5"}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}};
    TFakeXServer server(path, 1);
    const TPlatformChoice choice = ChooseQtPlatform(ProbeIn(dir));
    EXPECT_TRUE(choice.Usable);
    EXPECT_EQ(choice.Platform, "xcb");
  }
}

TEST(DisplayProbe, AnXServerThatRefusesOrStaysSilentIsNotUsable) {
  TTempDir dir;
  const std::string path = dir / "X6";
  for (const char status : {'\0', '\2'}) {
    TFakeXServer server(path, status);
    EXPECT_FALSE(X11DisplayReachable(":6", ProbeIn(dir))) << int(status);
    ::unlink(path.c_str());
  }
  // Status 1 would mean success but is never sent, so only the time limit can make the probe fail.
  TFakeXServer silent(path, 1, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(X11DisplayReachable(":6", ProbeIn(dir)));
  // Three seconds lies between the probe's 500 ms and the server's 5000 ms, so passing shows that
  // the probe itself gave up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(DisplayProbe, TheCookieForTheDisplayIsPresented) {
  TTempDir dir;
  const std::string authority = dir / "Xauthority";
  const std::string cookie7 = "0123456789abcdef", cookie8 = "fedcba9876543210";
  std::string file;
  // The first two entries each match only the host or only the display number. The full match
  // comes last, so taking the first entry or comparing one field would present a wrong cookie.
  AddCookie(file, 256, HostName(), "8", cookie8);
  AddCookie(file, 256, "some-other-host", "7", "wrong-host-cookie");
  AddCookie(file, 256, HostName(), "7", cookie7);
  WriteFile(authority, file);
  const std::string path = dir / "X7";
  TFakeXServer server(path, 1);
  EXPECT_TRUE(X11DisplayReachable(":7", ProbeIn(dir, authority)));
  EXPECT_EQ(server.Setup().AuthName, "MIT-MAGIC-COOKIE-1");
  EXPECT_EQ(server.Setup().AuthData, cookie7);
}

TEST(DisplayProbe, AnXServerOverTcpIsFound) {
  TTempDir dir;
  const std::string authority = dir / "Xauthority";
  std::string file;
  AddCookie(file, 65535, "", "", "wildcard-cookie!");
  WriteFile(authority, file);
  TFakeXServer server("", 1);
  TDisplayProbe probe = ProbeIn(dir, authority);
  // The probe adds the display number to the base: with port 40000 the base is 39997, and display
  // 3 leads back to 40000.
  probe.X11TcpPortBase = server.Port() - 3;
  EXPECT_TRUE(X11DisplayReachable("127.0.0.1:3", probe));
  EXPECT_EQ(server.Setup().AuthData, "wildcard-cookie!");
  // A port that is taken but where nobody listens: refused.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Holding the port without listening keeps other programs from taking it before the probe tries
  // it.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  probe.X11TcpPortBase = ntohs(address.sin_port) - 4;
  EXPECT_FALSE(X11DisplayReachable("127.0.0.1:4", probe));
  ::close(taken);
}

TEST(DisplayProbe, DisplayNamesThatAreNotDisplaysAreRefused) {
  TTempDir dir;
  // No colon, nothing after the colon, a letter before or after the digits, and a number of six
  // digits.
  for (const char* display : {"", "garbage", ":", ":x", "host:", ":5a", ":123456"})
    EXPECT_FALSE(X11DisplayReachable(display, ProbeIn(dir))) << display;
}

TEST(DisplayProbe, AWaylandServerIsFoundInTheRuntimeFolder) {
  TTempDir dir;
  const std::string path = dir / "wayland-test";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nobody accepts here: a connection waiting in the queue is enough for the Wayland probe, which
  // needs no answer.
  ASSERT_EQ(::listen(listener, 4), 0);

  EXPECT_TRUE(WaylandDisplayReachable("wayland-test", dir.Path()));
  // A full path works without a runtime folder; a bare name, as in the last of these checks, does
  // not.
  EXPECT_TRUE(WaylandDisplayReachable(path, ""));
  EXPECT_FALSE(WaylandDisplayReachable("wayland-none", dir.Path()));
  EXPECT_FALSE(WaylandDisplayReachable("wayland-test", ""));

  TEnvironment environment{{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", "wayland-test"},
                           {"XDG_RUNTIME_DIR", dir.Path().c_str()}, {"QT_QPA_PLATFORM", nullptr}};
  // The folder holds no X97 socket, so X cannot step in when Wayland is ruled out.
  TDisplayProbe probe = ProbeIn(dir);
  probe.QtWaylandAvailable = false;  // Qt without its Wayland plugin could not use it
  EXPECT_FALSE(ChooseQtPlatform(probe).Usable);
  probe.QtWaylandAvailable = true;
  const TPlatformChoice choice = ChooseQtPlatform(probe);
  EXPECT_TRUE(choice.Usable);
  EXPECT_EQ(choice.Platform, "wayland");
  ::close(listener);
}

// With an X server at hand (Xvfb), the probe's setup and cookie against
// the real thing: the right cookie is let in, a wrong one is not.
TEST(DisplayProbe, ARealXServerLetsInOnlyTheRightCookie) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "no Xvfb here";
  TTempDir dir;
  const std::string serverAuthority = dir / "server-auth", rightAuthority = dir / "right",
                    wrongAuthority = dir / "wrong";
  std::string right, wrong;
  // Address and number stay empty because the display number is unknown until Xvfb has chosen it.
  AddCookie(right, 65535, "", "", "0123456789abcdef");
  AddCookie(wrong, 65535, "", "", "fedcba9876543210");
  WriteFile(serverAuthority, right);
  WriteFile(rightAuthority, right);
  WriteFile(wrongAuthority, wrong);

  // Xvfb picks a free display and writes its number to the descriptor once
  // it accepts connections.
  int ready[2];
  // A plain pipe has no close-on-exec flag, so Xvfb inherits the write end whose number it is
  // given.
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<std::string> args{xvfb, "-displayfd", std::to_string(ready[1]), "-auth", serverAuthority, "-nolisten",
                                "tcp", "-screen", "0", "320x240x24"};
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t server = -1;
  ASSERT_EQ(posix_spawn(&server, xvfb, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  // Collects the digits up to the newline. The parent's write end is closed first, so if Xvfb
  // exits early the read reports the end and the number stays empty.
  std::string number;
  pollfd p{ready[0], POLLIN, 0};
  char c;
  while (::poll(&p, 1, 10000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ready[0]);

  // A plain if, not an assertion, so that the server is stopped and reaped in either case; the
  // missing number is reported after that.
  if (!number.empty()) {
    TDisplayProbe probe;
    probe.TimeoutMs = 2000;
    probe.XAuthorityFile = rightAuthority;
    EXPECT_TRUE(X11DisplayReachable(":" + number, probe));
    probe.XAuthorityFile = wrongAuthority;
    EXPECT_FALSE(X11DisplayReachable(":" + number, probe));
    probe.XAuthorityFile = dir.Path() + "/none";
    EXPECT_FALSE(X11DisplayReachable(":" + number, probe));
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
}
