// The answers to --help and --version: asked for by a person at a
// terminal, given at once, with no window, no settings and no file.
#pragma once
#include <optional>
#include <string>
#include <vector>

// The text --help prints: the switches, the platform settings, the
// headless mode, the exit codes and where the settings guide is.
std::string UsageText();

// "Netferry Mailer 2.00", the build's version and whether the build has
// the window renderer.
std::string VersionText(bool WindowBuilt);

// The answer when an argument is exactly --help or --version (the first of
// them counts); none otherwise, and the command line runs as always.
std::optional<std::string> InfoAnswer(const std::vector<std::string>& Arguments, bool WindowBuilt);
