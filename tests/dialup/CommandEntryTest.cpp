// Entries whose commands bring a link up and down, run without a shell, on
// the real clock.
#include <dirent.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/dialup/DialupFixture.h"

extern char** environ;

namespace {

// Runs argv to its end; its exit code, standard output in output.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes into the pipe; error output stays that of the test.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> args;
  // posix_spawnp wants char* but does not write to the strings. The pointers stay valid because
  // argv outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string out;
  char buffer[512];
  // The write end of this process is closed by now, so read returns 0 once the tool has ended.
  // Reading to the end before waiting matters: a tool with more output than the pipe holds would
  // block, and waitpid with it.
  for (ssize_t n; rc == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipeFds[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = out;
  // A tool ended by a signal has no exit code and gives -1, like one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The children of this process that run `name`.
int ChildrenNamed(const std::string& name) {
  int found = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state;
    long parent = 0;
    // A process may end between the listing and this reading; its entry is then passed over.
    if (!(stat >> pid >> comm >> state >> parent)) continue;
    // The kernel puts the name in brackets and keeps 15 characters of it, so name must be short
    // and without blanks. An ended child that nobody has waited for still counts, so 0 also means
    // that it was reaped.
    if (parent == ::getpid() && comm == "(" + name + ")") ++found;
  }
  ::closedir(proc);
  return found;
}

Lines_t SplitWords(const std::string& text) {
  Lines_t words;
  std::string word;
  // The added blank ends the last word; without it, text that stops in a word would lose that
  // word.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST_F(DialupTest, ACommandEntryBringsItsLinkUpAndDownWithoutAShell) {
  // "$HOME" stays as it is: no shell expands it.
  const std::string flag = dir / "link$HOME";
  const std::string name = Unique("File link");
  WritePhonebook("[" + name + "]\nUp = touch " + flag + "\nDown = rm " + flag + "\nStatus = test -e " + flag + "\n");
  Configuration.ConnectTime = 10;
  Dial();
  const Lines_t lines = activity.GetLines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  // rfind from position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(lines[2].rfind("-- Connected to network (", 0), 0u);
  EXPECT_TRUE(Exists(flag));
  EXPECT_TRUE(OwnDialled);

  activity.Clear();
  // With true, HangUp goes through all listed connections and names each by its entry; the entry's
  // Down command then removes the file.
  HangUp(state, true);
  EXPECT_EQ(activity.GetLines(), Lines_t{"-- Hanging up: " + name});
  EXPECT_FALSE(Exists(flag));

  // Brought up by someone else: the status command tells, and it is adopted.
  ASSERT_EQ(RunTool({"touch", flag}), 0);
  activity.Clear();
  Dial();
  EXPECT_EQ(activity.GetLines(), (Lines_t{"-- Dial entry: " + name, "-- We are already online"}));
  EXPECT_FALSE(OwnDialled);
}

TEST_F(DialupTest, AnUpCommandThatFailsOrIsMissingCannotConnect) {
  // The first command starts and exits with 1, the second cannot be started at all; both must end
  // in the same lines.
  for (const std::string& up : {std::string("false"), dir / "no-such-command"}) {
    SCOPED_TRACE(up);
    const std::string name = Unique("Failing");
    WritePhonebook("[" + name + "]\nUp = " + up + "\n");
    activity.Clear();
    // Set again in each pass because a dial can leave it at 0.
    Configuration.AutoDial = 1;
    Dial();
    EXPECT_EQ(activity.GetLines(), (Lines_t{"-- Dial entry: " + name, "-- Dialling network...",
                                            "-- Hanging up own connection", "-- Could not connect",
                                            "-- No connections"}));
    EXPECT_TRUE(StopRequested);
  }
}

TEST_F(DialupTest, AnUpCommandThatHangsIsEndedWhenTheDialGivesUp) {
  const std::string name = Unique("Hanging");
  WritePhonebook("[" + name + "]\nUp = sleep 600\n");
  Configuration.ConnectTime = 1;
  Configuration.BusyTries = 1;
  int seen = 0;
  // The hook runs about every 100 ms on the real clock. The highest count is kept because the
  // command may not have started at the first look and is gone at the end.
  Dial(0, [&] { seen = std::max(seen, ChildrenNamed("sleep")); });
  EXPECT_EQ(seen, 1) << "the up command ran";
  EXPECT_EQ(activity.GetLines(),
            (Lines_t{"-- Dial entry: " + name, "-- Dialling network...", "-- Hanging up: " + name}));
  EXPECT_EQ(ChildrenNamed("sleep"), 0) << "the hang-up ended it";
}

// As root, in a network namespace of its own: a veth pair stands in for a
// modem link, brought up and down by the entry's ip commands.
TEST_F(DialupTest, AVethLinkComesUpAndGoesDownInAPrivateNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  // unshare moves the calling thread; the processes and threads it starts from here on inherit the
  // new namespace, so the tools below and the dial see the same links.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace here";
  ASSERT_EQ(RunTool({"ip", "link", "set", "lo", "up"}), 0);
  if (RunTool({"ip", "link", "add", "nfa", "type", "veth", "peer", "name", "nfb"}) != 0)
    GTEST_SKIP() << "no veth links in this kernel";
  // An end of a veth pair reports UP only while its peer is up too. With nfb up first, the state
  // of nfa depends on the entry's commands alone.
  ASSERT_EQ(RunTool({"ip", "link", "set", "nfb", "up"}), 0);
  const std::string name = "Veth link";
  // ip link show succeeds for a link that is down as well, so its exit code cannot tell the state;
  // UpWord names the word that stands for a link that is up.
  WritePhonebook("[" + name + "]\nUp = ip link set nfa up\nDown = ip link set nfa down\n"
                 "Status = ip -br link show nfa\nUpWord = UP\nDevice = nfa\n");
  Configuration.ConnectTime = 10;
  auto linkState = [] {
    std::string out;
    RunTool({"ip", "-br", "link", "show", "nfa"}, &out);
    return SplitWords(out);
  };
  // The second column of the brief listing is the state. at() throws when the output is empty,
  // which fails the test and reads nothing out of range.
  EXPECT_EQ(linkState().at(1), "DOWN");

  Dial();
  ASSERT_TRUE(state.Connected) << ::testing::PrintToString(activity.GetLines());
  std::string brief;
  RunTool({"ip", "-br", "link"}, &brief);
  RecordProperty("ip -br link (up)", brief);
  EXPECT_EQ(linkState().at(1), "UP") << brief;

  activity.Clear();
  HangUp(state, true);
  EXPECT_EQ(activity.GetLines(), Lines_t{"-- Hanging up: " + name});
  RunTool({"ip", "-br", "link"}, &brief);
  RecordProperty("ip -br link (down)", brief);
  EXPECT_EQ(linkState().at(1), "DOWN") << brief;
}

}  // namespace
