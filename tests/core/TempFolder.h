// The shared temporary folder, made the program folder while it lives.
#pragma once
#include <string>

#include "platform/runtime/Settings.h"
#include "tests/fixtures/TempDir.h"

class TTempFolder : public fixtures::TTempDir {
 public:
  TTempFolder() : oldProgramDir_(platform::Settings().ProgramDir) { platform::Settings().ProgramDir = Path(); }
  ~TTempFolder() { platform::Settings().ProgramDir = oldProgramDir_; }

 private:
  std::string oldProgramDir_;
};
