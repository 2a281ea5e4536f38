// Scans an outbound that a real FidoNet tosser wrote: crashmail's SCAN
// exports local netmail into a BinkleyTerm-style outbound with lower-case
// names, a point folder, a zone folder and a "^" flow line for an attach.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netferry/core/Helpers.h"
#include "netferry/outbound/FidoFormats.h"
#include "tests/outbound/ScanTest.h"

namespace {

// An absolute path, because execv does no PATH search. The same constant feeds the install check
// in SetUp and the first argument of each run.
constexpr const char* Crashmail = "/usr/bin/crashmail";

// Runs args[0] in a child process with its output sent to the log file, and waits for it. Returns
// the exit code, 127 when the program could not be started, or -1 when fork or waitpid fails or a
// signal ended the child.
int RunTool(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Both output streams share this one descriptor, so messages stay in the order they were
    // written. If the log cannot be opened, the tool still runs and writes to the test's own
    // output.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // execv wants a null-terminated array of pointers. They point into args, which stays alive in
    // the child until the new program replaces it.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which exit would run and flush a second time.
    _exit(127);
  }
  int status = 0;
  // The pid test has to come first: waitpid with -1 would wait for whatever child there is.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Reads the attribute word of a stored message from bytes 186 and 187, low byte first: 0x01
// followed by 0x01 gives 0x0101. Content shorter than the 190-byte header gives 0, so no flag
// appears set.
uint16_t AttributeOf(const std::string& path) {
  const std::string bytes = fixtures::ReadBytes(path);
  return bytes.size() >= 190 ? static_cast<uint16_t>(static_cast<uint8_t>(bytes[186]) | static_cast<uint8_t>(bytes[187]) << 8)
                             : 0;
}

}  // namespace

// Gives the tests a complete crashmail setup below the temporary root: folders, a file to attach
// and a preferences file. Tests add netmail, run SCAN, and then point the scanner at the result.
class CrashmailTest : public ScanTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so a machine without the tool reports the tests as skipped
    // instead of failed.
    if (access(Crashmail, X_OK) != 0) GTEST_SKIP() << "crashmail is not installed";
    ScanTest::SetUp();
    for (const char* folder : {"netmail", "bad", "in", "out", "out.001", "tmp", "pkt"})
      fixtures::MakeDirs(At(folder));
    Write("files/report.zip", "a file to attach\n");
    Write("prefs", Prefs());
  }

  // Builds the preferences with host paths below the root. With 2 as the default zone, mail for
  // zone 2 lands in "out" and mail for zone 1 in "out.001".
  std::string Prefs() const {
    const std::string r = root.Path();
    return "SYSOP \"Test Sysop\"\n"
           "LOGFILE \"" + r + "/crashmail.log\"\n"
           "DUPEFILE \"" + r + "/dupes\" 200\n"
           "DEFAULTZONE 2\n"
           "INBOUND \"" + r + "/in\"\n"
           "OUTBOUND \"" + r + "/out\"\n"
           "TEMPDIR \"" + r + "/tmp\"\n"
           "CREATEPKTDIR \"" + r + "/tmp\"\n"
           "PACKETDIR \"" + r + "/pkt\"\n"
           "FORCEINTL\nIMPORTEMPTYNETMAIL\n"
           "FILEATTACH \"*:*/*.*\"\nNODIRECTATTACH\n"
           "AKA 2:230/1\n"
           "NODE 2:230/150 \"\" \"\"\nNODE 2:230/150.7 \"\" \"\"\nNODE 1:105/42 \"\" \"\"\n"
           "ROUTE \"*:*/*.*\" \"*:*/*.*\" 2:230/1\n"
           "NETMAIL \"NETMAIL\" 2:230/1 MSG \"" + r + "/netmail\"\n"
           "AREA \"BAD\" 2:230/1 MSG \"" + r + "/bad\"\n";
  }

  // Stores one message as <number>.msg. The header has just net and node, so zone and point must
  // come as INTL and TOPT kludges in the text; for an attach, the subject is the file's path.
  void Netmail(int number, uint16_t net, uint16_t node, std::string subject, uint16_t attribute,
               std::string text) const {
    fixtures::TStoredMessage m;
    m.DestNet = net;
    m.DestNode = node;
    m.Subject = std::move(subject);
    m.Attribute = attribute;
    m.Text = std::move(text);
    Write("netmail/" + std::to_string(number) + ".msg", m.Bytes());
  }
};

// Four messages exercise four routes through the outbound: crash, attach, point and other zone.
// The test first checks what crashmail wrote, then that BuildList finds exactly those files, and
// last that the packet headers can be read.
TEST_F(CrashmailTest, ScansTheOutboundThatCrashmailExported) {
  using fixtures::Kludge;
  const std::string intl = Kludge("INTL", "2:230/150 2:230/1");
  // Already flagged as sent, so it is not exported; the check of the sent flags below therefore
  // starts at message 2.
  Netmail(1, 0, 0, "high-water mark", fixtures::attrLocal | fixtures::attrSent, "");
  // Net 230 is 00e6 and node 150 is 0096 in hexadecimal, hence 00e60096; the crash flag makes the
  // extension "cut".
  Netmail(2, 230, 150, "Crash mail", fixtures::attrLocal | fixtures::attrCrash, intl + "Hi there\r");
  Netmail(3, 230, 150, At("files/report.zip"), fixtures::attrLocal | fixtures::attrFileAttached, intl);
  Netmail(4, 230, 150, "To a point", fixtures::attrLocal, intl + Kludge("TOPT", "7") + "Hello point\r");
  // 105 is 0069 and 42 is 002a, and the hold flag gives "hut", so this one becomes
  // out.001/0069002a.hut.
  Netmail(5, 105, 42, "Other zone", fixtures::attrLocal | fixtures::attrHold,
          Kludge("INTL", "1:105/42 2:230/1") + "Far away\r");

  ASSERT_EQ(RunTool({Crashmail, "SETTINGS", At("prefs"), "SCAN"}, At("crashmail.out")), 0)
      << fixtures::ReadBytes(At("crashmail.out"));
  ASSERT_EQ(fixtures::ListNames(At("out")),
            (std::vector<std::string>{"00e60096.cut", "00e60096.flo", "00e60096.out", "00e60096.pnt"}))
      << fixtures::ReadBytes(At("crashmail.out"));
  for (int n = 2; n <= 5; ++n)
    EXPECT_TRUE(AttributeOf(At("netmail/" + std::to_string(n) + ".msg")) & fixtures::attrSent) << n;

  // The flow file names crashmail's copy of the attach, to be deleted.
  std::string flowLine = fixtures::ReadBytes(At("out/00e60096.flo"));
  while (!flowLine.empty() && (flowLine.back() == '\n' || flowLine.back() == '\r')) flowLine.pop_back();
  ASSERT_EQ(flowLine, "^" + At("pkt/report.zip"));

  // The scanner sees the root as drive C:. OutboundDir has no trailing backslash because zone
  // folders extend its name, as in C:\OUT.001.
  Configuration.OutboundDir = "C:\\OUT";
  Configuration.NetmailDir = "C:\\NETMAIL\\";
  // The order of these calls fixes the redirect numbers 1, 2 and 3 in the expected entries.
  Redirect("2:230/150 node@example.org Node");
  Redirect("2:230/150.7 point@example.org Point");
  Redirect("1:105/42 far@example.org Far");

  ASSERT_TRUE(BuildList(list));

  // The netmail is marked sent by now, so only the outbound counts.
  ExpectEntries({{skPacket, "C:\\OUT\\00E60096.cut", "", 1, asDelete},
                 {skListedFile, UpperCase(At("pkt/report.zip")), "C:\\OUT\\00E60096.FLO", 1, asDelete},
                 {skPacket, "C:\\OUT\\00E60096.out", "", 1, asDelete},
                 {skPacket, "C:\\OUT\\00E60096.PNT\\00000007.out", "", 2, asDelete},
                 {skPacket, "C:\\OUT.001\\0069002A.hut", "", 3, asDelete}});
  // Five different files, so nothing is counted twice and both totals must agree.
  const int64_t total = SizeOf(At("out/00e60096.cut")) + SizeOf(At("pkt/report.zip")) +
                        SizeOf(At("out/00e60096.out")) + SizeOf(At("out/00e60096.pnt/00000007.out")) +
                        SizeOf(At("out.001/0069002a.hut"));
  EXPECT_EQ(list.TotalBytes, total);
  EXPECT_EQ(list.UniqueBytes, total);

  // Its packets are type 2+ packets for the right systems.
  struct Packet {
    const char* path;
    const char* destination;
    // Whether the packet's first message carries the attach flag, which is true just for the one
    // that goes with the flow file.
    bool attaches;
  };
  for (const Packet& p : {Packet{"out/00e60096.cut", "2:230/150.0", false},
                          Packet{"out/00e60096.out", "2:230/150.0", true},
                          Packet{"out/00e60096.pnt/00000007.out", "2:230/150.7", false},
                          Packet{"out.001/0069002a.hut", "1:105/42.0", false}}) {
    SCOPED_TRACE(p.path);
    const std::string bytes = fixtures::ReadBytes(At(p.path));
    TPacketHeader header;
    TPackedMessageHeader message;
    ASSERT_TRUE(ReadPacketHeader(bytes, header));
    // The first packed message starts directly behind the packet header, so skipping
    // PacketHeaderSize bytes reaches it.
    ASSERT_TRUE(ReadPackedMessageHeader(std::string_view(bytes).substr(PacketHeaderSize), message));
    EXPECT_EQ(header.PacketType, 2);
    // The type field is 2 for plain and 2+ packets alike; bit 0 of the capability word tells them
    // apart.
    EXPECT_EQ(header.Capability & 1, 1);
    EXPECT_EQ(PacketDestination(header), p.destination);
    EXPECT_EQ((message.Attribute & maFileAttached) != 0, p.attaches);
  }
}

// The same packets left in a VFIDO folder: the attaching one travels with
// its list file, the others whole.
TEST_F(CrashmailTest, CrashmailPacketsInTheVfidoFolder) {
  using fixtures::Kludge;
  const std::string intl = Kludge("INTL", "2:230/150 2:230/1");
  Netmail(1, 0, 0, "high-water mark", fixtures::attrLocal | fixtures::attrSent, "");
  // Crash and normal mail end up in separate packets, "cut" and "out", which lets one be paired
  // with a list file and the other stand alone.
  Netmail(2, 230, 150, "Crash mail", fixtures::attrLocal | fixtures::attrCrash, intl + "Hi there\r");
  Netmail(3, 230, 150, At("files/report.zip"), fixtures::attrLocal | fixtures::attrFileAttached, intl);
  ASSERT_EQ(RunTool({Crashmail, "SETTINGS", At("prefs"), "SCAN"}, At("crashmail.out")), 0);

  // Sharing the base name 00000001 ties this packet to the list file below, so it gets no entry of
  // its own.
  Write("vfido/00000001.PKT", fixtures::ReadBytes(At("out/00e60096.out")));
  Write("vfido/00000001.LST", fixtures::TextLines({"^" + At("pkt/report.zip")}, "\n"));
  Write("vfido/00000002.PKT", fixtures::ReadBytes(At("out/00e60096.cut")));
  Configuration.VfidoDir = "C:\\VFIDO\\";
  Redirect("2:230/150 node@example.org Node");

  ScanVfido(list);

  ExpectEntries({{skListedFile, UpperCase(At("pkt/report.zip")), "C:\\VFIDO\\00000001.LST", 1, asDelete},
                 {skPacket, "C:\\VFIDO\\00000002.PKT", "", 1, asDelete}});
}
