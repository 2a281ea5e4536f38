#include "platform/shell/Shell.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/files/Files.h"
#include "platform/shell/CleanStart.h"
#include "platform/runtime/Ascii.h"
#include "platform/runtime/Settings.h"

extern char** environ;

namespace platform::shell {

namespace {

namespace files = platform::files;

bool LooksLikePath(std::string_view text) {
  for (char c : text)
    if (files::IsPathSeparator(c)) return true;
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

std::vector<std::string> SplitOnBlanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// A program named by a path is looked up like any file; one the programs
// name with ".EXE" is found without it, as Linux executables carry none.
std::string ResolveProgram(std::string_view program) {
  if (!LooksLikePath(program)) return std::string(program);
  std::string resolved = files::ResolvePath(program);
  if (files::FileExists(resolved)) return resolved;
  if (EqualsNoCase(files::ExtractFileExt(program), ".EXE")) {
    std::string bare = files::ResolvePath(program.substr(0, program.size() - 4));
    if (files::FileExists(bare)) return bare;
  }
  return resolved;
}

// A parameter is a path when it looks like one or names something in the
// working folder; anything else (an option) goes as it is.
std::string ResolveParameter(std::string_view parameter) {
  if (LooksLikePath(parameter) || files::FileExists(parameter) || files::DirectoryExists(parameter))
    return files::ResolvePath(parameter);
  return std::string(parameter);
}

std::mutex reapMutex;
std::condition_variable reapDone;
int unreaped = 0;

void ChildReaped() {
  std::lock_guard<std::mutex> lock(reapMutex);
  --unreaped;
  reapDone.notify_all();
}

void* Reap(void* argument) {
  const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(argument));
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildReaped();
  return nullptr;
}

// One small thread per started program waits for exactly that child, so
// no zombie is left and no other part's children are taken from it.
void ReapWhenEnded(pid_t pid) {
  {
    std::lock_guard<std::mutex> lock(reapMutex);
    ++unreaped;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  // The reaper takes no signals; they belong to the program's own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, Reap, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attributes);
  if (rc != 0) ChildReaped();  // left as a zombie until the program ends
}

}  // namespace

std::vector<std::string> ShellArguments(std::string_view file, std::string_view parameters) {
  std::vector<std::string> argv;
  if (EqualsNoCase(file, "NOTEPAD") || EqualsNoCase(file, "NOTEPAD.EXE")) {
    argv = SplitOnBlanks(platform::Settings().Editor);
  } else if (EqualsNoCase(file, "command.com")) {
    argv = SplitOnBlanks(platform::Settings().Terminal);
  } else if (!file.empty()) {
    argv.emplace_back(file);
  }
  if (argv.empty()) return argv;
  argv[0] = ResolveProgram(argv[0]);
  if (!parameters.empty()) argv.push_back(ResolveParameter(parameters));
  return argv;
}

bool StartProgram(const std::vector<std::string>& argv, std::string_view directory, int* processId) {
  if (argv.empty() || argv[0].empty()) return false;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output may be the headless activity stream: a started program
  // must not write into it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string folder = detail::StartFolder(directory);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  // A session of its own, so it outlives this program and its terminal.
  posix_spawnattr_t attributes;
  detail::InitCleanStart(attributes, POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  if (processId) {
    *processId = pid;
  } else {
    ReapWhenEnded(pid);
  }
  return true;
}

bool ShellExecute(std::string_view operation, std::string_view file, std::string_view parameters,
                  std::string_view directory, int* processId) {
  if (!operation.empty() && !EqualsNoCase(operation, "open")) return false;
  return StartProgram(ShellArguments(file, parameters), directory, processId);
}

void WaitForStartedPrograms() {
  std::unique_lock<std::mutex> lock(reapMutex);
  reapDone.wait(lock, [] { return unreaped == 0; });
}

}  // namespace platform::shell
