/*
 * Runs real child processes through ShellExecute and checks the program, arguments, folder and
 * session they get. The fixture aims the editor, the terminal and drive C at a fresh temporary
 * directory holding a recording script. RunAndWait starts a request and waits for its end, and
 * Recorded then reads back what the script wrote. The settings are shared by the whole process, so
 * the fixture saves them before changing them and restores them afterwards.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/runtime/Settings.h"
#include "platform/shell/Shell.h"

using namespace platform::shell;

namespace {

// A recorder stands in for the editor and the terminal: it writes where it
// ran, where its standard output went, its session and its arguments, one
// per line, to $RECORD_OUT.
const char* const Recorder =
    "#!/bin/sh\n"
    "so=$(readlink /proc/$$/fd/1)\n"
    "{\n"
    "  printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
    "  printf 'stdout=%s\\n' \"$so\"\n"
    "  printf 'session=%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\"\n"
    "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
    "} > \"$RECORD_OUT\"\n";

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/netferry-shell-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char real[PATH_MAX];
    // The script reports its folder with pwd -P, which resolves symbolic links, so dir_ must be
    // resolved too or the comparison would fail where /tmp is a link.
    ASSERT_NE(realpath(pattern, real), nullptr);
    dir_ = real;
    recorder_ = dir_ + "/record.sh";
    Write(recorder_, Recorder);
    ::chmod(recorder_.c_str(), 0755);
    out_ = dir_ + "/recorded";
    ::setenv("RECORD_OUT", out_.c_str(), 1);
    saved_ = platform::Settings();
    platform::Settings().Editor = recorder_;
    platform::Settings().Terminal = recorder_ + " -e";
    // Drives is indexed from A, so 'C' - 'A' is slot 2, and C:\HEADER.TXT means a file directly in
    // dir_.
    platform::Settings().Drives['C' - 'A'] = dir_;
  }
  void TearDown() override {
    platform::Settings() = saved_;
    ::unsetenv("RECORD_OUT");
    // FTW_DEPTH visits a folder's contents before the folder itself, since remove cannot delete a
    // folder that still has entries. FTW_PHYS keeps the walk from following links out of dir_.
    nftw(dir_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }

  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  bool Exists(const std::string& name) const { return ::access((dir_ + "/" + name).c_str(), F_OK) == 0; }

  // Runs the request and waits for the started program's end.
  bool RunAndWait(std::string_view file, std::string_view parameters, std::string_view directory = {},
                  int* pidOut = nullptr) {
    ::unlink(out_.c_str());
    int pid = -1;
    // A refused start leaves no child, so this returns before waitpid. The record of an earlier
    // run was deleted first, so Recorded cannot pass on old values.
    if (!ShellExecute("open", file, parameters, directory, &pid)) return false;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (pidOut) *pidOut = pid;
    return true;
  }

  // Values come back in the order written: for the key "arg" a line must begin with "arg=", so
  // "arg=-e" yields "-e". A missing record gives an empty list.
  std::vector<std::string> Recorded(const std::string& key) const {
    std::ifstream in(out_);
    std::vector<std::string> values;
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, key.size() + 1, key + "=") == 0) values.push_back(line.substr(key.size() + 1));
    return values;
  }

  std::string dir_, recorder_, out_;
  platform::TPlatformSettings saved_;
};

}  // namespace

TEST_F(ShellTest, EditorOpensTheFileOnDiskWhateverCaseTheRequestUses) {
  Write(dir_ + "/NETFERRY.INI", "SMTPHOST x\r\n");
  ::mkdir((dir_ + "/My Files").c_str(), 0755);
  Write(dir_ + "/My Files/HEADER.TXT", "");
  struct Case { const char* file; std::string parameter, opened; };
  // Names are matched folder by folder: c:/my files\header.txt starts at dir_, finds My Files,
  // then HEADER.TXT. A last name without a match keeps the request's spelling, as SEND.LOG does.
  for (const Case& c : {
           Case{"NOTEPAD", dir_ + "/netferry.INI", dir_ + "/NETFERRY.INI"},
           Case{"notepad.exe", "C:\\Netferry.ini", dir_ + "/NETFERRY.INI"},
           Case{"NOTEPAD", "c:/my files\\header.txt", dir_ + "/My Files/HEADER.TXT"},
           // A log not written yet: the editor offers to create it beside the others.
           Case{"NOTEPAD", "C:\\MY FILES\\SEND.LOG", dir_ + "/My Files/SEND.LOG"},
       }) {
    ASSERT_TRUE(RunAndWait(c.file, c.parameter)) << c.parameter;
    EXPECT_EQ(Recorded("arg"), std::vector<std::string>{c.opened}) << c.parameter;
  }
  EXPECT_FALSE(Exists("netferry.INI")) << "no second file beside the real one";
}

// Running in dir_ matters: had a shell expanded the text, touch would have left x, y or z there.
// Blanks and quotes must survive too, the whole parameter arriving as one argument.
TEST_F(ShellTest, NoShellEverSeesTheArguments) {
  for (const std::string& parameter :
       {std::string("; touch x"), std::string("$(touch y)"), std::string("`touch z` && echo hi"),
        std::string("a  b\tc"), std::string("'quoted' \"twice\" *")}) {
    ASSERT_TRUE(RunAndWait("NOTEPAD", parameter, dir_)) << parameter;
    EXPECT_EQ(Recorded("arg"), std::vector<std::string>{parameter});
  }
  EXPECT_FALSE(Exists("x") || Exists("y") || Exists("z"));
}

TEST_F(ShellTest, SettingsAreSplitOnBlanksIntoProgramAndFirstArguments) {
  Write(dir_ + "/HEADER.TXT", "");
  platform::Settings().Editor = "  " + recorder_ + "   --new-window\t-x ";
  ASSERT_TRUE(RunAndWait("NOTEPAD", "C:\\header.txt"));
  EXPECT_EQ(Recorded("arg"), (std::vector<std::string>{"--new-window", "-x", dir_ + "/HEADER.TXT"}));

  ASSERT_TRUE(RunAndWait("command.com", ""));
  EXPECT_EQ(Recorded("arg"), std::vector<std::string>{"-e"});
  ASSERT_TRUE(RunAndWait("COMMAND.COM", "-c"));
  EXPECT_EQ(Recorded("arg"), (std::vector<std::string>{"-e", "-c"}));
}

TEST_F(ShellTest, StartedProgramRunsApartInItsFolder) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  int pid = -1;
  ASSERT_TRUE(RunAndWait("NOTEPAD", "", "C:\\", &pid));
  EXPECT_EQ(Recorded("cwd"), std::vector<std::string>{dir_});
  // The script looks up descriptor 1 before redirecting its output to the record, so this is the
  // one it was started with.
  EXPECT_EQ(Recorded("stdout"), std::vector<std::string>{"/dev/null"}) << "kept out of the activity stream";
  // Field 6 of the process's stat file is its session number, which equals its process number when
  // it leads the session.
  EXPECT_EQ(Recorded("session"), std::vector<std::string>{std::to_string(pid)}) << "a session of its own";
  EXPECT_EQ(Recorded("arg"), std::vector<std::string>{}) << "no parameter, no argument";

  ASSERT_TRUE(RunAndWait("NOTEPAD", ""));
  char real[PATH_MAX];
  ASSERT_NE(realpath(cwd, real), nullptr);
  EXPECT_EQ(Recorded("cwd"), std::vector<std::string>{real}) << "empty: the working folder";
}

TEST_F(ShellTest, ProgramNamedWithExeRunsTheFileWithout) {
  Write(dir_ + "/haltbox", Recorder);
  ::chmod((dir_ + "/haltbox").c_str(), 0755);
  ASSERT_TRUE(RunAndWait("C:\\HALTBOX.EXE", "/s"));
  EXPECT_EQ(Recorded("arg"), std::vector<std::string>{"/s"}) << "a switch that names nothing on disk stays as it is";
  ASSERT_TRUE(RunAndWait(dir_ + "/haltbox", ""));
}

TEST_F(ShellTest, RequestsThatCannotRunFail) {
  EXPECT_FALSE(ShellExecute("print", "NOTEPAD", dir_ + "/a.txt"));
  EXPECT_FALSE(ShellExecute("open", "", ""));
  EXPECT_FALSE(ShellExecute("open", "no-such-program-anywhere", ""));
  EXPECT_FALSE(ShellExecute("open", "C:\\MISSING.EXE", ""));
  EXPECT_FALSE(ShellExecute("open", "NOTEPAD", "", "C:\\NO\\SUCH\\FOLDER"));
  // A blank setting splits into no words, so there is no program to run and ShellArguments returns
  // an empty list.
  platform::Settings().Editor = " ";
  EXPECT_FALSE(ShellExecute("open", "NOTEPAD", dir_ + "/a.txt"));
  EXPECT_TRUE(ShellArguments("NOTEPAD", "x").empty());
  EXPECT_FALSE(Exists("recorded")) << "nothing ran";
}

TEST_F(ShellTest, ProgramsStartedWithoutWaitingAreReaped) {
  ASSERT_TRUE(ShellExecute("open", "NOTEPAD", "first"));
  ASSERT_TRUE(ShellExecute("", "NOTEPAD", "second"));
  WaitForStartedPrograms();
  EXPECT_TRUE(Exists("recorded"));
  // With WNOHANG a child still running would give 0; -1 with ECHILD means that this process has no
  // children left at all.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left to reap";
  EXPECT_EQ(errno, ECHILD);
}
