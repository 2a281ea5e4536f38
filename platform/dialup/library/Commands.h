// The commands of a phone-book entry, run as argv without a shell, in a
// process group of their own so that a hang-up can end them and whatever
// they started.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace rasapi {

class TCommand {
 public:
  TCommand() = default;
  ~TCommand();
  TCommand(const TCommand&) = delete;
  TCommand& operator=(const TCommand&) = delete;

  // False when the program could not be started. Standard input and error
  // are /dev/null; standard output is kept (bounded) when captureOutput.
  bool Start(const std::vector<std::string>& argv, bool captureOutput);

  enum TEnd { enExited, enCancelled, enTimedOut, enFailed };
  // Waits for the end of the process, a byte on cancelFd (-1: none) or
  // timeoutMs of real time (-1: no limit). Only enExited sets exitCode.
  TEnd Wait(int cancelFd, int timeoutMs, int& exitCode);
  // Ends the process group (TERM, then KILL after a grace time) and reaps it.
  void End();
  const std::string& Output() const { return output_; }

 private:
  void Close();
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int outFd_ = -1;
  bool reaped_ = true;
  std::string output_;
};

// Runs the command to its end, at most timeoutMs; true when it exited 0.
// output receives its standard output when not null.
bool RunCommand(const std::vector<std::string>& argv, int timeoutMs, std::string* output = nullptr);

}  // namespace rasapi
