// The tray tool's texts. The English build and the German build differ
// only in which of the two text modules they are linked with.
#pragma once
#include <string>

struct THaltboxTexts {
  std::string Caption;
  std::string HelpFrame, HelpText;
  std::string CommandLineFrame, CommandLineText;
  std::string SourceFrame, SourceText;
  std::string OkButton;
  std::string MenuCaption;
  std::string MenuItems[9];
  std::string AlreadyRunning;
};

const THaltboxTexts& HaltboxTexts();
