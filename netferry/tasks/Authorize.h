// netferry --authorize: the device grant that fills the OAuth 2.0 token
// file, answered before any window, like --help (with /CFG: for another
// settings file).
#pragma once
#include <string>
#include <vector>

// An argument is exactly --authorize.
bool AsksToAuthorize(const std::vector<std::string>& Arguments);

// The exit code: 0 when the tokens are stored, 2 for a settings error, 4
// when the grant was refused, expired or failed.
int RunAuthorize(const std::vector<std::string>& Arguments);
