// The tray tool's start: its command line, the one-copy rule, the tray
// icon and the window loop.
#pragma once
#include <string>
#include <string_view>

enum TSwitch { swNone, swDosPrompt, swRestart, swShutdown, swReboot, swLogoff };

// The whole command line compared exactly with "/d", "/r", "/s", "/b",
// "/l" and then their upper-case forms; anything else is no switch.
TSwitch ParseSwitch(std::string_view commandLine);
// Carries out the switch; true when the program then ends.
bool HandleCommandLine(std::string_view commandLine);

// The command line as the program's code sees it: the arguments after the
// program's name, joined by single blanks.
std::string CommandLineText(int argc, char** argv);

// The window's load event (Form1 exists): true when the program goes on
// running in the tray.
bool FormLoad(std::string_view commandLine);

// Builds Form1, loads it and runs the window loop until the program ends;
// the exit code.
int RunHaltbox(std::string_view commandLine);
