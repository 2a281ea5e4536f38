// cmake --install puts a runnable set into a prefix, and the man page says
// what the settings guide and the guides to the platform and to operating
// say.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Program.h"
#include "tests/peers/Peers.h"

namespace {

// The tests may be started from any directory when NETFERRY_SOURCE_DIR names the source tree.
// Without it the path is taken relative to the current directory, which must then be the top of
// the tree.
std::string Source(const std::string& path) {
  const char* dir = std::getenv("NETFERRY_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + path;
}

// The first column's `WORD`s of the Markdown tables of a text, those that
// begin with head and keep to the letters given.
std::set<std::string> TableWords(const std::string& text, const std::string& letters, const std::string& head = "") {
  // A row counts only if it starts with a bar, a space and a backquote, so header rows and
  // separator rows drop out. A last line without a line feed is not looked at.
  std::set<std::string> words;
  std::size_t from = 0;
  for (std::size_t lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1) {
    if (text.compare(from, 3, "| `") != 0) continue;
    const std::size_t end = text.find('`', from + 3);
    // The closing backquote must stand on the same line; one found past lf belongs to a later line
    // and would give a word that spans rows.
    if (end == std::string::npos || end > lf) continue;
    const std::string word = text.substr(from + 3, end - from - 3);
    // Single characters are dropped. rfind(head, 0) tests for a prefix, and the empty default head
    // matches every word. One character outside letters rejects the whole word, so NETFERRY.INI
    // fails a set without the dot.
    if (word.size() > 1 && word.rfind(head, 0) == 0 && word.find_first_not_of(letters) == std::string::npos)
      words.insert(word);
  }
  return words;
}

// The underscore counts as a letter, so a short name is not found inside a longer one joined to it
// by an underscore. The cast is needed because isalnum is undefined for negative char values.
bool WordLetter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A whole word of the man page as troff has it: a dash may be escaped.
bool Names(const std::string& page, std::string word) {
  // The step of two passes the backslash just inserted and the dash behind it, which would
  // otherwise be found again without end. "--help" becomes "\-\-help", and only this escaped form
  // is searched for.
  for (std::size_t at = 0; (at = word.find('-', at)) != std::string::npos; at += 2) word.replace(at, 1, "\\-");
  for (std::size_t at = 0; (at = page.find(word, at)) != std::string::npos; ++at) {
    const std::size_t after = at + word.size();
    // Both neighbours must be something other than a word letter, so exit code 5 is not found in
    // 15. A font escape such as \fB directly before a word ends in a letter and hides that
    // occurrence; the search then goes on to the next one.
    if ((at == 0 || !WordLetter(page[at - 1])) && (after == page.size() || !WordLetter(page[after]))) return true;
  }
  return false;
}

TEST(ManPage, NamesEveryKeySwitchSettingFileAndExitCodeOfTheGuides) {
  const std::string page = fixtures::ReadBytes(Source("docs/netferry.1"));
  const std::string guide = fixtures::ReadBytes(Source("docs/SETTINGS.md"));
  const std::string platform = fixtures::ReadBytes(Source("docs/PLATFORM.md"));
  const std::string operating = fixtures::ReadBytes(Source("docs/OPERATING.md"));
  ASSERT_FALSE(page.empty());
  const std::set<std::string> keys = TableWords(guide, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
  // The lower bounds keep the test from passing with nothing to check, should a guide be
  // unreadable or its tables change their form.
  ASSERT_GE(keys.size(), 30u);  // the INI keys and the filter lists
  // The angle brackets are among the letters so that W32_DRIVE_<L> gets through as one word.
  const std::set<std::string> settings = TableWords(platform, "W32_ABCDEFGHIJKLMNOPQRSTUVWXYZ<>", "W32_");
  ASSERT_GE(settings.size(), 9u);
  const std::set<std::string> switches = TableWords(operating, "/ABCDEFGHIJKLMNOPQRSTUVWXYZ:", "/");
  // This count is exact: a switch added to or taken from the guide's table has to be followed
  // here.
  ASSERT_EQ(switches.size(), 8u);
  std::set<std::string> all = keys;
  // W32_DRIVE_<L> is set in troff as W32_DRIVE_ and an italic L.
  for (const std::string& setting : settings) all.insert(setting.substr(0, setting.find('<')));
  all.insert(switches.begin(), switches.end());
  for (const char* more : {"NETFERRY.INI", "NETFERRY.FLT", "HEADER.TXT", "SEND.LOG", "RECEIVE.LOG", "NETFERRY.POS",
                           "HIGHEST.DAT", "@ALL", "--help", "--version", "W32_DRIVE_", "SIGTERM"})
    all.insert(more);
  for (const std::string& word : all) EXPECT_TRUE(Names(page, word)) << word << " is not in netferry.1";
  // Every exit code of the table in docs/OPERATING.md, each under EXIT STATUS.
  const std::string status = page.substr(page.find(".SH EXIT STATUS"));
  for (const std::string code : {"0", "2", "3", "4", "5", "100", "101", "103", "203", "204"})
    EXPECT_TRUE(Names(status, code)) << "exit code " << code;
  for (const std::string code : {"0", "2", "3", "4", "5"})
    EXPECT_NE(operating.find("| " + code + " | "), std::string::npos) << code;
}

// stat follows symbolic links, so a link to a regular file counts as one. A missing path gives
// false, as does one of another kind.
bool IsFile(const std::string& path, mode_t kind = S_IFREG) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

TEST(Install, PutsARunnableSetIntoThePrefixAndTheInstalledProgramSends) {
  peers::TTempDir prefix;
  {
    // The install runs as a child process with a fresh prefix, and must have ended with 0 before
    // the files are looked for.
    peers::TChildProcess install({NETFERRY_CMAKE, "--install", NETFERRY_BUILD_DIR, "--prefix", prefix.Path()});
    ASSERT_TRUE(install.Started());
    ASSERT_EQ(install.Wait(), 0) << install.Output();
  }
  for (const char* file : {"bin/netferry", "bin/haltbox", "bin/setup", "lib/netferry/librasapi32.so",
                           "lib/netferry/setup/setup", "lib/netferry/setup/en.tsi", "lib/netferry/setup/de.tsi",
                           "lib/netferry/setup/Setup.exe", "lib/netferry/setup/Readme.txt",
                           "share/doc/netferry/SETTINGS.md", "share/doc/netferry/OPERATING.md",
                           "share/doc/netferry/DIALOGUES.md", "share/doc/netferry/PLATFORM.md",
                           "share/doc/netferry/DIALUP.md", "share/doc/netferry/TESTING.md",
                           "share/doc/netferry/COMPANIONS.md", "share/doc/netferry/main-window.png",
                           "share/doc/netferry/examples/NETFERRY.INI",
                           "share/doc/netferry/examples/netferry.service", "share/man/man1/netferry.1"})
    EXPECT_TRUE(IsFile(prefix / file)) << file;
  // IsFile says nothing about permissions, so the execute bit is asked for separately.
  EXPECT_EQ(::access((prefix / "bin/netferry").c_str(), X_OK), 0);
  EXPECT_EQ(::access((prefix / "bin/setup").c_str(), X_OK), 0);

  // The installed program, not the build's: it finds its dial-up library
  // without W32_DIALUP_LIBRARY (the hang-up names the link it found up),
  // then sends one file to a real server.
  peers::TSmtpServer smtp;
  ASSERT_TRUE(smtp.Running()) << smtp.Process().Output();
  peers::TTempDir node;
  mkdir((node / "out").c_str(), 0755);
  mkdir((node / "files").c_str(), 0755);
  node.Write("files/nodelist.zip", std::string(1000, 'x'));
  node.Write("out/00e60001.flo", node / "files/nodelist.zip" + "\r\n");
  node.Write("NETFERRY.INI", "OUTBOUND " + (node / "out") +
                                 "\r\nHOST 127.0.0.1\r\nOURZONE 2\r\nFROMEMAIL gate@example.net\r\n"
                                 "REDIRECT 2:230/1 node1@example.org Node One\r\nNETTIMEOUT 10\r\n");
  // NETFERRY.INI sets no port and the run below passes no W32_SERVICES; the server's port is
  // written only here, in the program folder.
  node.Write("services", "smtp " + std::to_string(smtp.Port()) + "/tcp\n");
  node.Write("phonebook", "[Installed link]\nSimulate = online\n");
  // The program is named by its path under the prefix, and the empty W32_DIALUP_LIBRARY points it
  // to no library.
  const fixtures::TRun run = fixtures::RunProgram(
      {prefix / "bin/netferry", node.Path(), {"/HANGUP", "/SEND", "/SHUTDOWN"}, {"W32_DIALUP_LIBRARY="}, {}}, 30000);
  EXPECT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("GetActivity -- Hanging up: Installed link\n"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("SendActivity -- Message sent!\n"), std::string::npos) << run.Out;
  EXPECT_EQ(run.Err.rfind("Netferry Mailer 2.00 headless: hang up every dial-up connection; send once;", 0), 0u)
      << run.Err;
  ASSERT_EQ(smtp.Mails().size(), 1u);
  EXPECT_NE(smtp.Mails()[0].find("name=NODELIST.ZIP\r\n"), std::string::npos);
  // A nonzero result means the flow file is gone: the sent file was booked.
  EXPECT_NE(::access((node / "out/00e60001.flo").c_str(), F_OK), 0);

  const fixtures::TRun version = fixtures::RunProgram({prefix / "bin/netferry", node.Path(), {"--version"}, {}, {}});
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Out.rfind("Netferry Mailer 2.00\nbuild ", 0), 0u) << version.Out;
}

}  // namespace
