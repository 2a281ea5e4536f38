// The program's start-up order, the command line carried out once the main
// window is up (RunMail), and the window thread's loop.
#pragma once
#include <string>
#include <vector>

// The command-line arguments, without the program's name.
extern std::vector<std::string> ProgramArguments;

// Builds the windows and shared records, runs the loop until the main
// window closes, releases them; the exit code.
int RunNetferry(const std::vector<std::string>& Arguments);

// Once, on the window's thread, when the main window first becomes active.
void RunMail();

// The window thread's loop: messages, first activations, close requests
// from the system; ends when the application is terminated.
void RunWindowLoop();
