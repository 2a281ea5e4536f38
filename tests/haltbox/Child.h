// A built program started by a test, headless, with its standard error on
// a pipe the test reads. Real clock: waits are bounded, never slept.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace halttest {

// The program of that name in NETFERRY_BIN_DIR.
std::string BuiltProgram(const std::string& name);

class TChild {
 public:
  // environment: NAME=VALUE entries added to this process's environment.
  TChild(const std::string& program, const std::vector<std::string>& arguments,
         const std::vector<std::string>& environment);
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads standard error until it holds `text` or limitMs pass.
  bool WaitForError(const std::string& text, int limitMs = 10000);
  const std::string& Error() const { return error_; }
  // The exit code once the program ended within limitMs; -1 when it did
  // not (it is then killed), 1000 + N after signal N.
  int Wait(int limitMs = 10000);
  bool Running();

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string error_;
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace halttest
