// Plain text for the program's own streams, outside any renderer: the
// answers to --help and --version, given before anything else starts.
#pragma once
#include <string_view>

namespace platform {

// Writes all of text to standard output; a closed or full stream is no
// error (the caller ends anyway).
void WriteStandardOutput(std::string_view text);
// The same for standard error.
void WriteStandardError(std::string_view text);

}  // namespace platform
